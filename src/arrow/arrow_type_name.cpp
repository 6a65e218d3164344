/*
 * Turns an Arrow format string into readable text by a recursive walk over the schema in which
 * each step appends to one shared string. append_type_name tries the dictionary first, then a
 * table of exact formats, then the prefixed and nested ones, and quotes the format itself when
 * none match. Nested types go through append_child, which guards the child lookup before it
 * recurses. The depth passed along is what bounds the recursion, so a new recursive call has to
 * pass on a larger value.
 */
#include "arrow/arrow_type_name.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace lowlevel {

namespace {

// A format string and the name Arrow gives its type.
struct Named {
  std::string_view format;
  const char* name;
};

void append_type_name(const ArrowSchema& schema, int depth, std::string& out);

// Prints child i as "name: type", or as the type alone without with_name. An index outside
// n_children, a null list or a null entry gives a bare "?" with no name.
void append_child(const ArrowSchema& schema, std::int64_t i, int depth, std::string& out,
                  bool with_name) {
  const ArrowSchema* child =
      schema.children != nullptr && i < schema.n_children ? schema.children[i] : nullptr;
  if (child == nullptr) {
    out += "?";
    return;
  }
  if (with_name) {
    out += child->name != nullptr ? child->name : "";
    out += ": ";
  }
  append_type_name(*child, depth + 1, out);
}

void append_type_name(const ArrowSchema& schema, int depth, std::string& out) {
  if (schema.format == nullptr) {
    out += "?";
    return;
  }
  // A producer's nesting is not trusted to end.
  if (depth > 16) {
    out += "...";
    return;
  }
  // Tested before the format, because the format of a dictionary-encoded schema describes the
  // indices and would print as a plain integer.
  if (schema.dictionary != nullptr) {
    out += "dictionary<values=";
    append_type_name(*schema.dictionary, depth + 1, out);
    out += ", indices=";
    // A shallow copy with its dictionary cleared lets the same function print the index type. The
    // copy is not released, since the original still owns what it points to.
    ArrowSchema indices = schema;
    indices.dictionary = nullptr;
    append_type_name(indices, depth + 1, out);
    out += ">";
    return;
  }
  const std::string_view f(schema.format);
  static constexpr Named kSimple[] = {
      {"n", "null"},
      {"b", "bool"},
      {"c", "int8"},
      {"C", "uint8"},
      {"s", "int16"},
      {"S", "uint16"},
      {"i", "int32"},
      {"I", "uint32"},
      {"l", "int64"},
      {"L", "uint64"},
      {"e", "halffloat"},
      {"f", "float"},
      {"g", "double"},
      {"z", "binary"},
      {"Z", "large_binary"},
      {"vz", "binary_view"},
      {"u", "string"},
      {"U", "large_string"},
      {"vu", "string_view"},
      {"tdD", "date32[day]"},
      {"tdm", "date64[ms]"},
      {"tts", "time32[s]"},
      {"ttm", "time32[ms]"},
      {"ttu", "time64[us]"},
      {"ttn", "time64[ns]"},
      {"tDs", "duration[s]"},
      {"tDm", "duration[ms]"},
      {"tDu", "duration[us]"},
      {"tDn", "duration[ns]"},
      {"tiM", "month_interval"},
      {"tiD", "day_time_interval"},
      {"tin", "month_day_nano_interval"},
  };
  for (const Named& s : kSimple) {
    if (f == s.format) {
      out += s.name;
      return;
    }
  }
  const auto rest = [&](std::size_t from) { return std::string(f.substr(from)); };
  // "tsu:UTC" has its unit at index 2 of kUnits and gives "timestamp[us, tz=UTC]"; "tsu:" gives
  // "timestamp[us]". An unknown unit falls through to the quoted format.
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    static constexpr std::string_view kUnits = "smun";
    static constexpr const char* kUnitNames[] = {"s", "ms", "us", "ns"};
    const std::size_t unit = kUnits.find(f[2]);
    if (unit != std::string_view::npos) {
      out += "timestamp[";
      out += kUnitNames[unit];
      if (f.size() > 4) out += ", tz=" + rest(4);
      out += "]";
      return;
    }
  }
  if (f.substr(0, 2) == "d:") {
    // d:precision,scale[,bit width]
    const std::string args = rest(2);
    const std::size_t first_comma = args.find(',');
    // "d:10,2" has no second comma and gives "decimal128(10,2)"; "d:10,2,256" is split there and
    // gives "decimal256(10,2)".
    const std::size_t second_comma =
        first_comma == std::string::npos ? std::string::npos : args.find(',', first_comma + 1);
    const std::string width =
        second_comma == std::string::npos ? "128" : args.substr(second_comma + 1);
    out += "decimal" + width + "(" + args.substr(0, second_comma) + ")";
    return;
  }
  if (f.substr(0, 2) == "w:") {
    out += "fixed_size_binary[" + rest(2) + "]";
    return;
  }
  static constexpr Named kLists[] = {
      {"+l", "list"}, {"+L", "large_list"}, {"+vl", "list_view"}, {"+vL", "large_list_view"}};
  for (const Named& n : kLists) {
    if (f == n.format) {
      out += n.name;
      out += "<";
      append_child(schema, 0, depth, out, true);
      out += ">";
      return;
    }
  }
  if (f.substr(0, 3) == "+w:") {
    out += "fixed_size_list<";
    append_child(schema, 0, depth, out, true);
    out += ">[" + rest(3) + "]";
    return;
  }
  if (f == "+m") {
    // A map's one child is a struct of key and value.
    const ArrowSchema* entries =
        schema.children != nullptr && schema.n_children > 0 ? schema.children[0] : nullptr;
    out += "map<";
    // Key and value print without their field names. They sit two levels below the map, hence
    // depth + 1 here and one more in append_child.
    if (entries != nullptr && entries->n_children == 2) {
      append_child(*entries, 0, depth + 1, out, false);
      out += ", ";
      append_child(*entries, 1, depth + 1, out, false);
    } else {
      out += "?";
    }
    out += ">";
    return;
  }
  const bool is_struct = f == "+s";
  const bool is_union = f.substr(0, 4) == "+ud:" || f.substr(0, 4) == "+us:";
  const bool is_run_end = f == "+r";
  if (is_struct || is_union || is_run_end) {
    out += is_struct     ? "struct<"
           : is_run_end  ? "run_end_encoded<"
           : f[2] == 'd' ? "dense_union<"
                         : "sparse_union<";
    // A negative count lists nothing; 10 children print as the first 8 followed by ", ...".
    const std::int64_t shown =
        schema.n_children < 0 ? 0 : std::min<std::int64_t>(schema.n_children, 8);
    for (std::int64_t i = 0; i < shown; ++i) {
      if (i > 0) out += ", ";
      append_child(schema, i, depth, out, true);
    }
    if (schema.n_children > shown) out += ", ...";
    out += ">";
    return;
  }
  out += "format '" + std::string(f.substr(0, 64)) + "'";
}

}  // namespace

std::string arrow_type_name(const ArrowSchema& schema) {
  std::string out;
  append_type_name(schema, 0, out);
  return out;
}

}  // namespace lowlevel
