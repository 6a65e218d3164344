/*
 * Moves the caller's structs into owning wrappers, derives a Shape from the schema once, and
 * appends the entries of each array to the output. read_array checks the outer array and, for a
 * struct, passes its offset and validity bits down; LeafReader::read then checks the leaf and
 * picks the routine for its layout. The arrays of a stream share one position counter, which must
 * advance once for each appended entry. Later steps index and add without testing again because
 * earlier checks have bounded the values, so their order matters. Entries appended before a
 * failure stay in the output.
 */
#include "arrow/name_column.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "arrow/arrow_type_name.hpp"
#include "common/utf8.hpp"

namespace lowlevel {

namespace {

using Kind = ArrowReadError::Kind;

// Owners that release what they hold when they go, so that no path out of
// the reader, a throw included, forgets a struct.
class OwnedSchema {
 public:
  // Only release is set, which is all the destructor looks at; the other fields hold nothing
  // usable until a producer's callback fills them.
  OwnedSchema() noexcept { schema_.release = nullptr; }
  explicit OwnedSchema(ArrowSchema* from) noexcept : schema_(*from) { from->release = nullptr; }
  ~OwnedSchema() {
    if (schema_.release != nullptr) schema_.release(&schema_);
  }
  OwnedSchema(const OwnedSchema&) = delete;
  OwnedSchema& operator=(const OwnedSchema&) = delete;
  ArrowSchema* get() noexcept { return &schema_; }
  const ArrowSchema& operator*() const noexcept { return schema_; }

 private:
  ArrowSchema schema_;
};

class OwnedArray {
 public:
  OwnedArray() noexcept { array_.release = nullptr; }
  explicit OwnedArray(ArrowArray* from) noexcept : array_(*from) { from->release = nullptr; }
  ~OwnedArray() { reset(); }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  void reset() noexcept {
    if (array_.release != nullptr) array_.release(&array_);
    array_.release = nullptr;
  }
  bool released() const noexcept { return array_.release == nullptr; }
  ArrowArray* get() noexcept { return &array_; }
  const ArrowArray& operator*() const noexcept { return array_; }

 private:
  ArrowArray array_;
};

class OwnedStream {
 public:
  explicit OwnedStream(ArrowArrayStream* from) noexcept : stream_(*from) {
    from->release = nullptr;
  }
  ~OwnedStream() {
    if (stream_.release != nullptr) stream_.release(&stream_);
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  ArrowArrayStream* get() noexcept { return &stream_; }

 private:
  ArrowArrayStream stream_;
};

[[noreturn]] void invalid(const std::string& what) {
  throw ArrowReadError(Kind::kInvalidData, "invalid Arrow data: " + what);
}

// How the names are laid out in the leaf array.
enum class Layout { kNull, kString, kLargeString, kStringView };

// The column's shape: its leaf layout, and whether the leaf is the one field
// of a struct.
struct Shape {
  Layout layout;
  bool in_struct;
};

// Sets layout only when it returns true, so a caller must not read it after false.
bool layout_of(const char* format, Layout& layout) {
  const std::string_view f(format);
  if (f == "u") {
    layout = Layout::kString;
  } else if (f == "U") {
    layout = Layout::kLargeString;
  } else if (f == "vu") {
    layout = Layout::kStringView;
  } else if (f == "n") {
    layout = Layout::kNull;
  } else {
    return false;
  }
  return true;
}

[[noreturn]] void unsupported(const ArrowSchema& schema) {
  std::string message =
      "expected an Arrow array of strings (string, large_string or string_view), got Arrow "
      "type '" +
      arrow_type_name(schema) + "'";
  // The hint suits a struct with no field or several. One with a single field is refused for that
  // field's type, so the hint would mislead there.
  if (schema.format != nullptr && std::string_view(schema.format) == "+s" &&
      schema.dictionary == nullptr && schema.n_children != 1) {
    message += "; pass a single column";
  }
  throw ArrowReadError(Kind::kUnsupportedType, message);
}

// Accepts a leaf type directly or as the one field of a struct, a single level deep. A
// dictionary-encoded column is refused even when its values are strings, because its own buffers
// hold indices and not text.
Shape shape_of(const ArrowSchema& schema) {
  if (schema.release == nullptr) invalid("the schema was already released");
  if (schema.format == nullptr) invalid("the schema has no format");
  Layout layout;
  if (schema.dictionary == nullptr && layout_of(schema.format, layout)) return {layout, false};
  if (schema.dictionary == nullptr && std::string_view(schema.format) == "+s" &&
      schema.n_children == 1) {
    if (schema.children == nullptr || schema.children[0] == nullptr ||
        schema.children[0]->format == nullptr) {
      invalid("the struct schema has no field");
    }
    const ArrowSchema& field = *schema.children[0];
    if (field.dictionary == nullptr && layout_of(field.format, layout)) return {layout, true};
  }
  unsupported(schema);
}

// Reads an int64 field's end index, checking offset + length does not wrap.
std::int64_t end_of(const ArrowArray& array, const char* what) {
  if (array.length < 0) invalid(std::string(what) + " has a negative length");
  if (array.offset < 0) invalid(std::string(what) + " has a negative offset");
  // Compared by subtraction because offset + length could itself overflow; length is known to be
  // non-negative here, so the difference cannot.
  if (array.offset > std::numeric_limits<std::int64_t>::max() - array.length) {
    invalid(std::string(what) + " has an offset and length beyond 2^63");
  }
  return array.offset + array.length;
}

bool bit_set(const std::uint8_t* bits, std::int64_t i) noexcept {
  // Bits are numbered from the least significant one: entry 10 is bit 2 of byte 1.
  return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

// The validity bitmap of an array, or null when every entry is valid.
const std::uint8_t* validity_of(const ArrowArray& array, const char* what) {
  // A count of -1 means that the producer did not compute it. The caller must already have checked
  // that the buffer list exists and has a first entry.
  if (array.null_count < -1 || array.null_count > array.length) {
    invalid(std::string(what) + " has a null count outside [-1, length]");
  }
  const auto* bits = static_cast<const std::uint8_t*>(array.buffers[0]);
  if (bits == nullptr && array.null_count > 0) {
    invalid(std::string(what) + " has nulls but no validity bitmap");
  }
  // With a count of 0 a bitmap is ignored even if there is one. With -1 and no bitmap, the null
  // returned means all valid as well.
  return array.null_count == 0 ? nullptr : bits;
}

// Appends entries [first, first + count) of a leaf array (indices before its
// own offset), masked by the parent's validity bits where given.
class LeafReader {
 public:
  LeafReader(const NameColumnOptions& options, OptionalNames& out, std::size_t& position)
      : options_(options), out_(out), position_(position) {}

  // parent_bit0 is the absolute bit of the first entry in parent_bits, whereas first still has
  // leaf.offset added to it below. The two indices then advance together.
  void read(const ArrowArray& leaf, Layout layout, std::int64_t first, std::int64_t count,
            const std::uint8_t* parent_bits, std::int64_t parent_bit0) {
    if (leaf.n_children != 0) invalid("a string array has children");
    if (leaf.dictionary != nullptr) invalid("a string array has a dictionary");
    const std::int64_t end = end_of(leaf, "a string array");
    // Subtracting cannot overflow, since end_of has shown the length to be non-negative and count
    // is tested just before. A struct at offset 2 with 3 rows needs a field of at least 5.
    if (first < 0 || count < 0 || first > leaf.length - count) {
      invalid("a struct is longer than its field");
    }
    // The offset layouts have exactly validity, offsets and data. A string_view has validity,
    // views and sizes, with any number of data buffers before the sizes, so 3 is its minimum.
    const std::int64_t expected_buffers = layout == Layout::kNull ? 0 : 3;
    if (layout == Layout::kStringView ? leaf.n_buffers < 3 : leaf.n_buffers != expected_buffers) {
      invalid("a " + std::string(layout_name(layout)) + " array has " +
              std::to_string(leaf.n_buffers) + " buffers");
    }
    // Returns before a buffer pointer is looked at, so an empty array may come without a buffer
    // list. The routines below rely on at least one row.
    if (count == 0) return;
    if (leaf.n_buffers > 0 && leaf.buffers == nullptr) invalid("an array has no buffer list");
    // Cannot wrap, being at most end. With a struct at offset 2 and a leaf offset of 1, start is 3
    // while the parent's bits are read from 2.
    const std::int64_t start = leaf.offset + first;
    switch (layout) {
      case Layout::kNull:
        for (std::int64_t j = 0; j < count; ++j) push_null();
        return;
      case Layout::kString:
        read_offsets<std::int32_t>(leaf, end, start, count, parent_bits, parent_bit0);
        return;
      case Layout::kLargeString:
        read_offsets<std::int64_t>(leaf, end, start, count, parent_bits, parent_bit0);
        return;
      case Layout::kStringView: read_views(leaf, start, count, parent_bits, parent_bit0); return;
    }
  }

 private:
  static const char* layout_name(Layout layout) {
    switch (layout) {
      case Layout::kNull: return "null";
      case Layout::kString: return "string";
      case Layout::kLargeString: return "large_string";
      case Layout::kStringView: return "string_view";
    }
    return "?";
  }

  // An entry counts only if its own bit and its struct's bit are both set, a missing bitmap
  // meaning all set. Each bitmap has its own index because the two offsets can differ.
  bool present(const std::uint8_t* bits, std::int64_t index, const std::uint8_t* parent_bits,
               std::int64_t parent_index) const noexcept {
    return (bits == nullptr || bit_set(bits, index)) &&
           (parent_bits == nullptr || bit_set(parent_bits, parent_index));
  }

  // position_ is the index of the entry being appended, so it moves on only after the append and
  // an error names the right entry.
  void push_null() {
    if (!options_.nulls_allowed) {
      throw ArrowReadError(Kind::kNull, "null at position " + std::to_string(position_), position_);
    }
    out_.push_absent();
    ++position_;
  }

  // With checked set, the caller vouches that these bytes are valid UTF-8. The error carries a
  // copy of the bytes because the array is released while the exception unwinds.
  void push_text(const char* data, std::size_t size, bool checked = false) {
    if (!checked && !valid_utf8(data, size)) {
      throw ArrowReadError(Kind::kInvalidUtf8,
                           "invalid UTF-8 at position " + std::to_string(position_), position_, 0,
                           std::string(data, size));
    }
    out_.push_back(std::string_view(data, size));
    ++position_;
  }

  // Rows [start, start + count) of a string array whose own rows end at `end`.
  template <class Offset>
  void read_offsets(const ArrowArray& leaf, std::int64_t end, std::int64_t start,
                    std::int64_t count, const std::uint8_t* parent_bits, std::int64_t parent_bit0) {
    const std::uint8_t* bits = validity_of(leaf, "a string array");
    const auto* offsets = static_cast<const Offset*>(leaf.buffers[1]);
    const auto* data = static_cast<const char*>(leaf.buffers[2]);
    if (offsets == nullptr) invalid("a string array has no offsets");
    // All of the array's offsets first (a struct may read only some of its
    // field's rows): once they rise from a non-negative start, every value
    // lies inside the data that the last one implies.
    if (offsets[leaf.offset] < 0) invalid("a string array has a negative offset");
    // The last step reads offsets[end], so an array of n rows needs n + 1 offsets after its own
    // offset.
    for (std::int64_t k = leaf.offset; k < end; ++k) {
      if (offsets[k + 1] < offsets[k]) {
        // Rows before start belong to the field but are not read, so a decrease there is reported
        // at the first row that is.
        const auto row = k < start ? 0 : static_cast<std::size_t>(k - start);
        invalid("the offsets of a string array decrease at position " +
                std::to_string(position_ + row));
      }
    }
    // Covers just the rows being read, and cannot be negative now that the offsets are known to
    // rise: offsets 4, 6, 6, 9 give 5 bytes.
    const auto bytes = static_cast<std::uint64_t>(offsets[start + count] - offsets[start]);
    if (bytes > 0 && data == nullptr) invalid("a string array has no data buffer");
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
    reserve(count, static_cast<std::size_t>(bytes));
    // Without nulls the values are back to back, so one pass over all their
    // bytes checks them at once, provided no value starts inside another's
    // character: in valid UTF-8 every byte that is not a continuation byte
    // starts a character. (Under a null the bytes may be anything, and a
    // failed pass leaves finding the first bad value to the check of each.)
    bool checked = false;
    if (bits == nullptr && parent_bits == nullptr && bytes > 0) {
      const char* first = data + offsets[start];
      checked = valid_utf8(first, static_cast<std::size_t>(bytes));
      for (std::int64_t j = 1; checked && j < count; ++j) {
        const Offset at = offsets[start + j];
        // If the bytes C3 A9 of one character are split between two values, the joint pass
        // succeeds, but the second value starts at A9, a continuation byte, so each value is
        // checked alone. The bound leaves out empty values at the end, whose start lies past the
        // last byte read.
        if (at < offsets[start + count] &&
            is_continuation_byte(static_cast<unsigned char>(data[at]))) {
          checked = false;
        }
      }
    }
    for (std::int64_t j = 0; j < count; ++j) {
      if (!present(bits, start + j, parent_bits, parent_bit0 + j)) {
        push_null();
        continue;
      }
      const Offset begin = offsets[start + j];
      push_text(data + begin, static_cast<std::size_t>(offsets[start + j + 1] - begin), checked);
    }
  }

  // A view is 16 bytes: a 4-byte length, then either up to 12 bytes of text in place, or a 4-byte
  // prefix, a buffer index and an offset.
  void read_views(const ArrowArray& leaf, std::int64_t start, std::int64_t count,
                  const std::uint8_t* parent_bits, std::int64_t parent_bit0) {
    const std::uint8_t* bits = validity_of(leaf, "a string_view array");
    const auto* views = static_cast<const std::uint8_t*>(leaf.buffers[1]);
    if (views == nullptr) invalid("a string_view array has no views");
    // Buffers: validity, views, the variadic data buffers, then their sizes.
    const std::int64_t variadic = leaf.n_buffers - 3;
    const auto* sizes = static_cast<const std::int64_t*>(leaf.buffers[leaf.n_buffers - 1]);
    if (variadic > 0 && sizes == nullptr) invalid("a string_view array has no buffer sizes");
    for (std::int64_t b = 0; b < variadic; ++b) {
      if (sizes[b] < 0) invalid("a string_view data buffer has a negative size");
      if (sizes[b] > 0 && leaf.buffers[2 + b] == nullptr) {
        invalid("a string_view data buffer is missing");
      }
    }
    // The size of the text is not known before the views are read, so only the number of entries
    // is reserved.
    reserve(count, 0);
    for (std::int64_t j = 0; j < count; ++j) {
      if (!present(bits, start + j, parent_bits, parent_bit0 + j)) {
        push_null();
        continue;
      }
      const std::uint8_t* view = views + 16 * (start + j);
      std::int32_t length;
      std::memcpy(&length, view, 4);
      if (length < 0) invalid("a string_view has a negative length");
      if (length <= 12) {
        push_text(reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length));
        continue;
      }
      std::int32_t buffer;
      std::int32_t offset;
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      if (buffer < 0 || buffer >= variadic) {
        invalid("a string_view refers to data buffer " + std::to_string(buffer) + " of " +
                std::to_string(variadic));
      }
      // Added in 64 bits, since two 32-bit values can sum past 2^31 - 1. The test above has made
      // buffer a valid index into sizes.
      if (offset < 0 || std::int64_t{offset} + length > sizes[buffer]) {
        invalid("a string_view points beyond its data buffer");
      }
      const char* text = static_cast<const char*>(leaf.buffers[2 + buffer]) + offset;
      // The text is longer than 12 bytes and lies inside its buffer by now, so comparing four
      // bytes stays in bounds.
      if (std::memcmp(text, view + 4, 4) != 0) {
        invalid("a string_view's prefix differs from its data");
      }
      push_text(text, static_cast<std::size_t>(length));
    }
  }

  // Both figures passed on are totals, so they include what earlier arrays have appended.
  void reserve(std::int64_t count, std::size_t bytes) {
    const std::size_t names = out_.size() + static_cast<std::size_t>(count);
    out_.texts.reserve(names, out_.texts.total_bytes() + bytes);
    out_.present.reserve(names);
  }

  const NameColumnOptions& options_;
  OptionalNames& out_;
  std::size_t& position_;
};

void read_array(const Shape& shape, const ArrowArray& array, LeafReader& leaf) {
  if (array.release == nullptr) invalid("an array was already released");
  if (!shape.in_struct) {
    leaf.read(array, shape.layout, 0, array.length, nullptr, 0);
    return;
  }
  // Called for its checks alone: the parent's bits are indexed from offset up to offset + length,
  // which must not wrap.
  const std::int64_t end = end_of(array, "a struct array");
  (void)end;
  if (array.n_buffers != 1)
    invalid("a struct array has " + std::to_string(array.n_buffers) + " buffers");
  if (array.n_children != 1 || array.children == nullptr || array.children[0] == nullptr) {
    invalid("a struct array does not have exactly one field");
  }
  if (array.dictionary != nullptr) invalid("a struct array has a dictionary");
  if (array.length == 0) return;
  if (array.buffers == nullptr) invalid("an array has no buffer list");
  const std::uint8_t* bits = validity_of(array, "a struct array");
  // A struct's offset applies to its fields as well.
  leaf.read(*array.children[0], shape.layout, array.offset, array.length, bits, array.offset);
}

// Has to run while the stream is still held, because the text belongs to the stream; it is copied
// into the message, which outlives the release. Both the callback and its result may be null, and
// the code is reported either way.
std::string stream_error(ArrowArrayStream* stream, int code, const char* step) {
  const char* text = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  std::string message = std::string("the Arrow stream failed to give its ") + step;
  if (text != nullptr) {
    message += ": ";
    message += text;
  }
  message += " (error " + std::to_string(code) + ")";
  return message;
}

}  // namespace

void read_name_array(ArrowSchema* schema_in, ArrowArray* array_in, const NameColumnOptions& options,
                     OptionalNames& out) {
  // Both structs are owned before the first check, so a schema that is refused still gets the
  // array released.
  const OwnedSchema schema(schema_in);
  const OwnedArray array(array_in);
  const Shape shape = shape_of(*schema);
  std::size_t position = 0;
  LeafReader leaf(options, out, position);
  read_array(shape, *array, leaf);
}

void read_name_stream(ArrowArrayStream* stream_in, const NameColumnOptions& options,
                      OptionalNames& out) {
  if (stream_in->release == nullptr) invalid("the stream was already released");
  // Declared ahead of the schema and the arrays so that it is destroyed after them, whichever way
  // the function ends.
  OwnedStream stream(stream_in);
  ArrowArrayStream* s = stream.get();
  if (s->get_schema == nullptr || s->get_next == nullptr) invalid("the stream has no callbacks");
  OwnedSchema schema;
  if (const int code = s->get_schema(s, schema.get()); code != 0) {
    // A failed call leaves its output untouched, so it may still be unset.
    schema.get()->release = nullptr;
    throw ArrowReadError(Kind::kStreamFailed, stream_error(s, code, "schema"), 0, code);
  }
  const Shape shape = shape_of(*schema);
  std::size_t position = 0;
  LeafReader leaf(options, out, position);
  for (;;) {
    // A fresh owner each round releases one array before the next is asked for, so no more than
    // one is held at a time.
    OwnedArray array;
    if (const int code = s->get_next(s, array.get()); code != 0) {
      array.get()->release = nullptr;
      throw ArrowReadError(Kind::kStreamFailed, stream_error(s, code, "next array"), position,
                           code);
    }
    if (array.released()) return;  // the end of the stream
    read_array(shape, *array, leaf);
  }
}

}  // namespace lowlevel
