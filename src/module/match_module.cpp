// The _lowlevel_match extension module: the native part of lowlevel_match,
// a matching index over a master list (match/match_index.hpp).
//
// An index crosses into Python as a capsule that owns it; the pure-Python
// MatchIndex class holds the capsule and gives the public surface. Every
// function converts its arguments with the GIL held, runs the native work
// with the GIL released (stoppable by the caller's signal handlers, as in
// _lowlevel), and builds its result with the GIL held again. An index is
// immutable, so calls from several threads may share one.

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "arrow/table_export.hpp"
#include "common/indices.hpp"
#include "match/match_index.hpp"
#include "module/arrow_export.hpp"
#include "module/call_frame.hpp"
#include "module/convert.hpp"
#include "module/marshal.hpp"
#include "module/module_home.hpp"
#include "module/py_ref.hpp"
#include "pipeline/config.hpp"

namespace lowlevel::py {

namespace {

// Turns Python calls into MatchIndex operations and their results back into tuples, lists or Arrow
// streams. Each entry point runs inside call_frame, binds its arguments, converts them to native
// values, and only then touches the index. build and load end in wrap_index, which gives the index
// to a capsule stamped with this name; save, describe and both match functions get it back through
// unwrap_index, which accepts only that stamp. match and match_arrow share run_match and differ
// only in how they lay out its rows, while arrow_stream works from finished result columns and
// needs no index.
constexpr const char* kIndexCapsule = "lowlevel_match.MatchIndex";

// The capsule's destructor, run when its last reference goes. The name passed here must be the one
// given to PyCapsule_New, since PyCapsule_GetPointer returns null for any other and the index
// would then leak.
void delete_index(PyObject* capsule) {
  delete static_cast<MatchIndex*>(PyCapsule_GetPointer(capsule, kIndexCapsule));
}

// Moves ownership from the unique_ptr to a new capsule. Needs the GIL, so callers use it after
// run_released has returned.
PyRef wrap_index(std::unique_ptr<MatchIndex> index) {
  PyRef capsule = require_new(PyCapsule_New(index.get(), kIndexCapsule, delete_index));
  // Only now does the capsule own the index. Releasing earlier would leak it if the capsule could
  // not be created; not releasing at all would delete it twice.
  index.release();
  return capsule;
}

// The result refers into the capsule and takes no reference of its own. It stays valid during a
// call because the caller holds the arguments, and so the capsule, until the call returns.
const MatchIndex& unwrap_index(PyObject* obj) {
  // A null obj is an argument that was not given, reported like one of the wrong type.
  // PyCapsule_IsValid checks the type, the name and a non-null pointer, so the
  // PyCapsule_GetPointer below cannot fail.
  if (obj == nullptr || !PyCapsule_IsValid(obj, kIndexCapsule)) {
    PyErr_SetString(PyExc_TypeError, "argument 'index': expected a native match index");
    throw PythonError{};
  }
  return *static_cast<const MatchIndex*>(PyCapsule_GetPointer(obj, kIndexCapsule));
}

// Runs fn, turning a bad index file into ValueError and a failed system
// call into the OSError subclass of its errno, with the path.
template <class Fn>
auto with_file_errors(const std::string& path, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const IndexFileError& e) {
    raise_value_error(e.what());
  } catch (const std::system_error& e) {
    // Decoded with the file system encoding and its error handler. The object goes in as an
    // argument of its own so that it ends up in the exception's filename attribute.
    PyRef filename = require_new(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    // OSError called with (errno, message, filename) picks its own subclass: code 2, ENOENT on
    // POSIX, becomes FileNotFoundError. The "O" format takes its own reference, so filename still
    // releases the one it holds.
    PyRef arguments =
        require_new(Py_BuildValue("(isO)", e.code().value(), e.what(), filename.get()));
    // A tuple given as the value is unpacked into the constructor's arguments, which is what
    // triggers the choice of subclass.
    PyErr_SetObject(PyExc_OSError, arguments.get());
    throw PythonError{};
  }
}

// A list of cluster ids: ints below 2^32 - 1, or None.
std::vector<std::uint32_t> convert_cluster_ids(PyObject* obj) {
  // obj must not be null, as the type check below reads it straight away; build_impl calls this
  // only when cluster_ids was given and is not None.
  std::vector<std::uint32_t> ids;
  // A str passes PySequence_Check too, so it is refused separately, before any of its characters
  // are taken for ids.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'cluster_ids': expected a sequence of int or None");
    throw PythonError{};
  }
  PyRef iter = require_new(PyObject_GetIter(obj));
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart. Without this check a failing iterator would look like a shorter list.
    if (!item) {
      if (PyErr_Occurred()) throw PythonError{};
      return ids;
    }
    if (item.get() == Py_None) {
      ids.push_back(kNoIndex);
      continue;
    }
    const std::uint64_t id = convert_u64(item.get(), "cluster_ids");
    // kNoIndex marks None in the vector, so an id of that value would be read back as "no
    // cluster"; 4294967294 is the largest accepted. The test comes before the narrowing, which
    // would turn 4294967296 into 0.
    if (id >= kNoIndex) raise_value_error("cluster_ids must be below 4294967295");
    ids.push_back(static_cast<std::uint32_t>(id));
  }
}

PyRef make_u64(std::uint64_t value) {
  // The long long form is used because unsigned long has only 32 bits on some platforms, and a
  // seed may need all 64.
  return require_new(PyLong_FromUnsignedLongLong(value));
}

// --- build ------------------------------------------------------------------

PyObject* build_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 10> kParams{
        "master",          "seed",    "ngram_size", "lsh_bands",   "lsh_rows",
        "max_name_length", "aliases", "n_threads",  "cluster_ids", "canonical"};
    const auto bound = bind("build", kParams, args, kwargs);
    // A None entry stays in the list as an absent name, so positions in master match the caller's
    // list and master.size() counts the absent ones too.
    const OptionalNames master = convert_names(bound[0], "master", /*allow_none=*/true);
    MatchSettings settings;
    settings.seed = u64_or(bound[1], "seed", kDefaultSeed);
    settings.ngram_size = u64_or(bound[2], "ngram_size", kDefaultNgramSize);
    settings.lsh_bands = u64_or(bound[3], "lsh_bands", kDefaultBands);
    settings.lsh_rows = u64_or(bound[4], "lsh_rows", kDefaultRows);
    settings.max_name_length = u64_or(bound[5], "max_name_length", kDefaultMaxNameLength);
    const std::optional<AliasMapping> aliases = convert_aliases(bound[6], "aliases");
    const std::optional<std::uint64_t> n_threads = convert_optional_u64(bound[7], "n_threads");
    // Null means the argument was left out, Py_None that it was passed as None; both count as not
    // given.
    const bool has_ids = bound[8] != nullptr && bound[8] != Py_None;
    const bool has_canonical = bound[9] != nullptr && bound[9] != Py_None;
    std::optional<MatchClusters> clusters;
    if (has_ids != has_canonical) {
      raise_value_error("cluster_ids and canonical must be given together");
    }
    if (has_ids) {
      clusters.emplace();
      clusters->cluster_ids = convert_cluster_ids(bound[8]);
      // Holds one name per master position, not one per cluster, so the names of a cluster repeat
      // across its members.
      clusters->canonical = convert_names(bound[9], "canonical", /*allow_none=*/true);
    }
    validate_ngram_size(settings.ngram_size);
    validate_bands(settings.lsh_bands, settings.lsh_rows);
    // Both lists are looked up by master position, so each must cover every entry, absent names
    // included. With 3 master names, 3 ids and 2 canonical names, the error reads "got 3 and 2 for
    // 3 names".
    if (clusters && (clusters->cluster_ids.size() != master.size() ||
                     clusters->canonical.size() != master.size())) {
      const std::string message =
          "cluster_ids and canonical must have one entry per master name (got " +
          std::to_string(clusters->cluster_ids.size()) + " and " +
          std::to_string(clusters->canonical.size()) + " for " + std::to_string(master.size()) +
          " names)";
      raise_value_error(message.c_str());
    }
    // No aliases and an empty mapping are the same to the build.
    const AliasMapping mapping = aliases ? *aliases : AliasMapping{};
    // The lambda runs without the GIL, so it may touch only native values; that is why all
    // conversion and validation, which can raise Python errors, comes first. It captures by
    // reference locals that outlive the call.
    std::unique_ptr<MatchIndex> index = run_released([&] {
      return MatchIndex::build(master, settings, mapping, n_threads,
                               clusters ? &*clusters : nullptr);
    });
    return wrap_index(std::move(index));
  });
}

// --- load and save -------------------------------------------------------------

PyObject* load_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 1> kParams{"path"};
    const auto bound = bind("load", kParams, args, kwargs);
    const std::string path = convert_str(bound[0], "path");
    // The nesting order matters: the error handlers call the Python API, so with_file_errors must
    // be outside run_released, where the GIL is held again.
    std::unique_ptr<MatchIndex> index = with_file_errors(
        path, [&] { return run_released([&] { return MatchIndex::load(path); }); });
    return wrap_index(std::move(index));
  });
}

PyObject* save_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 2> kParams{"index", "path"};
    const auto bound = bind("save", kParams, args, kwargs);
    const MatchIndex& index = unwrap_index(bound[0]);
    // Null is a missing argument and is reported as such; an explicit None goes on to convert_str
    // instead.
    if (bound[1] == nullptr) {
      PyErr_SetString(PyExc_TypeError, "save() missing required argument: 'path'");
      throw PythonError{};
    }
    const std::string path = convert_str(bound[1], "path");
    with_file_errors(path, [&] {
      return run_released([&] {
        index.save(path);
        // A dummy result for the wrappers to pass through; nobody reads it.
        return true;
      });
    });
    return PyRef::borrow(Py_None);
  });
}

// --- describe -----------------------------------------------------------------

PyObject* describe_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 1> kParams{"index"};
    const auto bound = bind("describe", kParams, args, kwargs);
    const MatchIndex& index = unwrap_index(bound[0]);
    const MatchSettings& s = index.settings();
    // The order is the tuple layout given in the docstring of describe, so callers depend on it.
    // Slot 7 is empty until the next statement fills it; that must happen before build_tuple,
    // which releases every item into the tuple.
    std::array<PyRef, 9> items{make_u64(index.size()),
                               make_u64(index.unique_count()),
                               make_u64(s.seed),
                               make_u64(s.ngram_size),
                               make_u64(s.lsh_bands),
                               make_u64(s.lsh_rows),
                               make_u64(s.max_name_length),
                               PyRef(),
                               make_u64(index.file_bytes())};
    items[7] = PyRef::borrow(index.has_clusters() ? Py_True : Py_False);
    return build_tuple(items);
  });
}

// --- match --------------------------------------------------------------------

// The rows of one match call, with the GIL released while the index works.
struct MatchCall {
  // Not owned: it points into the capsule among the call's arguments, so a MatchCall must not
  // outlive the call that made it.
  const MatchIndex* index;
  std::vector<MatchRow> rows;
};

// Shared by match and match_arrow, which take the same arguments. function is the Python name to
// use for binding and in the message about missing queries.
MatchCall run_match(const char* function, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 5> kParams{"index", "queries", "threshold", "k",
                                                      "n_threads"};
  const auto bound = bind(function, kParams, args, kwargs);
  const MatchIndex& index = unwrap_index(bound[0]);
  if (bound[1] == nullptr) {
    const std::string message = std::string(function) + "() missing required argument: 'queries'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonError{};
  }
  // None queries stay in the list as absent names, so the query number in a row is a position in
  // the caller's own list.
  const OptionalNames queries = convert_names(bound[1], "queries", /*allow_none=*/true);
  const float threshold = float32_or(bound[2], "threshold", kDefaultThreshold);
  const std::optional<std::uint64_t> k = convert_optional_u64(bound[3], "k");
  const std::optional<std::uint64_t> n_threads = convert_optional_u64(bound[4], "n_threads");
  // Checked before the GIL is released, so a bad threshold fails before any matching starts.
  validate_unit_interval(threshold, "threshold");
  return {&index, run_released([&] { return index.match(queries, threshold, k, n_threads); })};
}

PyObject* match_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const MatchCall call = run_match("match", args, kwargs);
    const MatchIndex& index = *call.index;
    const std::vector<MatchRow>& rows = call.rows;
    // One list per column, in the order of the docstring. Each is filled by its own pass over the
    // same rows, so item i of every list describes the same match.
    std::vector<PyRef> items;
    items.push_back(make_list(rows.size(), [&](std::size_t i) { return make_u64(rows[i].query); }));
    items.push_back(
        make_list(rows.size(), [&](std::size_t i) { return make_u64(rows[i].master); }));
    items.push_back(make_list(rows.size(), [&](std::size_t i) {
      return require_new(PyFloat_FromDouble(static_cast<double>(rows[i].score)));
    }));
    items.push_back(make_list(rows.size(), [&](std::size_t i) {
      // The list takes over a reference for each slot, so even the shared True and False objects
      // need a new one per row.
      return PyRef::borrow(rows[i].identical ? Py_True : Py_False);
    }));
    // The length of the tuple depends on the index, not on the matches: 6 with clusters and 4
    // without, even when there are no rows.
    if (index.has_clusters()) {
      items.push_back(make_list(rows.size(), [&](std::size_t i) {
        // Looked up by the row's master position, since clusters belong to the master list and not
        // to the queries.
        const std::uint32_t id = index.cluster_id(rows[i].master);
        return id == kNoIndex ? PyRef::borrow(Py_None) : make_u64(id);
      }));
      items.push_back(make_list(rows.size(), [&](std::size_t i) {
        const std::optional<std::string_view> name = index.canonical(rows[i].master);
        // make_str copies the text into a new str for each row, so rows of the same cluster do not
        // share one object here.
        return name ? make_str(*name) : PyRef::borrow(Py_None);
      }));
    }
    return build_tuple(items);
  });
}

// The same rows straight into Arrow columns, with no Python object per row:
// the form a Spark task hands on as a record batch.
PyObject* match_arrow_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    const MatchCall call = run_match("match_arrow", args, kwargs);
    const MatchIndex& index = *call.index;
    const std::vector<MatchRow>& rows = call.rows;
    // Columns 0, 1 and 4 keep the default type and fill ints; the others set a type that must
    // agree with the vector they fill.
    std::vector<ExportColumn> out(index.has_clusters() ? 6 : 4);
    out[0].name = "query";
    out[1].name = "master";
    out[2].name = "score";
    out[2].type = ExportColumn::Type::kFloat64;
    out[3].name = "identical";
    out[3].type = ExportColumn::Type::kBool;
    for (const MatchRow& row : rows) {
      out[0].ints.push_back(static_cast<std::int64_t>(row.query));
      out[1].ints.push_back(static_cast<std::int64_t>(row.master));
      out[2].floats.push_back(static_cast<double>(row.score));
      out[3].bools.push_back(row.identical ? 1 : 0);
    }
    if (index.has_clusters()) {
      out[4].name = "cluster_id";
      out[5].name = "canonical";
      out[5].type = ExportColumn::Type::kString;
      for (const MatchRow& row : rows) {
        const std::uint32_t id = index.cluster_id(row.master);
        // ints needs an entry even for a row without a cluster, or later values would shift up a
        // row. The 0 is only a filler: present tells it from cluster 0, so id 7 is stored as 7
        // with 1, and no id as 0 with 0.
        out[4].ints.push_back(id == kNoIndex ? 0 : static_cast<std::int64_t>(id));
        out[4].present.push_back(id == kNoIndex ? 0 : 1);
        const std::optional<std::string_view> name = index.canonical(row.master);
        if (name) {
          out[5].strings.push_back(*name);
        } else {
          out[5].strings.push_absent();
        }
      }
    }
    return arrow_stream_capsule(std::move(out), rows.size());
  });
}

// --- arrow_stream ---------------------------------------------------------------

// Calls fn(item) for each item of a list column.
template <class Fn>
void for_each_value(PyObject* column, const char* name, Fn&& fn) {
  // Tuples and other sequences are refused because the loop below uses the list-only calls.
  if (!PyList_Check(column)) {
    const std::string message = std::string("result column '") + name + "' must be a list";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonError{};
  }
  const Py_ssize_t size = PyList_Size(column);
  // The items are borrowed from the list, so fn has to copy out whatever it wants to keep.
  for (Py_ssize_t i = 0; i < size; ++i) fn(require(PyList_GetItem(column, i)));
}

ExportColumn int_column(PyObject* values, const char* name, bool nullable) {
  ExportColumn column;
  column.name = name;
  column.type = ExportColumn::Type::kInt64;
  for_each_value(values, name, [&](PyObject* item) {
    // With nullable false, None falls through to PyLong_AsLongLong, which raises TypeError. With
    // it true, [5, None] becomes ints {5, 0} and present {1, 0}.
    if (nullable && item == Py_None) {
      column.ints.push_back(0);
      column.present.push_back(0);
      return;
    }
    const long long value = PyLong_AsLongLong(item);
    // -1 is both a legal value and the error marker, so only a pending exception makes it a
    // failure. This also covers ints too large for 64 bits.
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    column.ints.push_back(value);
    // Kept the same length as ints in a nullable column; in other columns present stays empty.
    if (nullable) column.present.push_back(1);
  });
  return column;
}

PyObject* arrow_stream_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 1> kParams{"columns"};
    const auto bound = bind("arrow_stream", kParams, args, kwargs);
    PyObject* columns = bound[0];
    // The sizes are those that match returns. 5 is refused because cluster_id and canonical come
    // only as a pair.
    if (!PyTuple_Check(columns) || (PyTuple_Size(columns) != 4 && PyTuple_Size(columns) != 6)) {
      PyErr_SetString(PyExc_TypeError, "argument 'columns': expected a tuple of 4 or 6 lists");
      throw PythonError{};
    }
    const auto at = [&](Py_ssize_t i) { return require(PyTuple_GetItem(columns, i)); };
    std::vector<ExportColumn> out;
    out.push_back(int_column(at(0), "query", false));
    out.push_back(int_column(at(1), "master", false));
    ExportColumn score;
    score.name = "score";
    score.type = ExportColumn::Type::kFloat64;
    for_each_value(at(2), "score", [&](PyObject* item) {
      const double value = PyFloat_AsDouble(item);
      // As with ints, -1.0 can be a real value, so the pending exception decides.
      if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
      score.floats.push_back(value);
    });
    out.push_back(std::move(score));
    ExportColumn identical;
    identical.name = "identical";
    identical.type = ExportColumn::Type::kBool;
    for_each_value(at(3), "identical", [&](PyObject* item) {
      // Takes the truth value of whatever object is there, not just bool. The result is 1 or 0, or
      // negative when the object's own truth test raised.
      const int truth = PyObject_IsTrue(item);
      if (truth < 0) throw PythonError{};
      identical.bools.push_back(static_cast<std::uint8_t>(truth));
    });
    out.push_back(std::move(identical));
    if (PyTuple_Size(columns) == 6) {
      out.push_back(int_column(at(4), "cluster_id", true));
      ExportColumn canonical;
      canonical.name = "canonical";
      canonical.type = ExportColumn::Type::kString;
      canonical.strings = convert_names(at(5), "canonical", /*allow_none=*/true);
      out.push_back(std::move(canonical));
    }
    // The first column sets the row count for all the others. Zero is accepted as long as every
    // column is empty.
    std::size_t rows = out[0].ints.size();
    for (const ExportColumn& column : out) {
      // Each column fills only the vector of its type, so the length has to be read from that one;
      // any other would give 0. With 3 query numbers and 2 scores, the loop stops at score with a
      // ValueError.
      const std::size_t size = column.type == ExportColumn::Type::kInt64     ? column.ints.size()
                               : column.type == ExportColumn::Type::kFloat64 ? column.floats.size()
                               : column.type == ExportColumn::Type::kBool    ? column.bools.size()
                                                                          : column.strings.size();
      if (size != rows) raise_value_error("result columns must all have the same length");
    }
    return arrow_stream_capsule(std::move(out), rows);
  });
}

// --- the function table ---------------------------------------------------------

#define LOWLEVEL_FN(impl) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(impl))

// METH_KEYWORDS functions take three arguments but the table's slot is typed for two, hence the
// casts; the flags make the interpreter pass kwargs as well. The part of each docstring before
// "--" becomes the signature shown by inspect. Its defaults are plain text: the real ones are the
// kDefault constants used in build_impl and run_match, so change both together.
PyMethodDef kFunctions[] = {
    {"build", LOWLEVEL_FN(build_impl), METH_VARARGS | METH_KEYWORDS,
     "build(master, *, seed=0, ngram_size=3, lsh_bands=32, lsh_rows=4, max_name_length=256, "
     "aliases=None, n_threads=None, cluster_ids=None, canonical=None)\n--\n\n"
     "A native match index over the master list, as a capsule."},
    {"load", LOWLEVEL_FN(load_impl), METH_VARARGS | METH_KEYWORDS,
     "load(path)\n--\n\n"
     "Maps a saved index read-only and returns it as a capsule. ValueError for a file that is "
     "not a valid index, OSError when the file cannot be read."},
    {"save", LOWLEVEL_FN(save_impl), METH_VARARGS | METH_KEYWORDS,
     "save(index, *, path)\n--\n\n"
     "Writes the index to path through a temporary file renamed into place."},
    {"describe", LOWLEVEL_FN(describe_impl), METH_VARARGS | METH_KEYWORDS,
     "describe(index)\n--\n\n"
     "(master entries, unique names, seed, ngram_size, lsh_bands, lsh_rows, max_name_length, "
     "clusters attached, image bytes)."},
    {"match", LOWLEVEL_FN(match_impl), METH_VARARGS | METH_KEYWORDS,
     "match(index, *, queries, threshold=0.85, k=None, n_threads=None)\n--\n\n"
     "The matches of every query as lists (query, master, score, identical[, cluster_id, "
     "canonical]), by query, then score descending, then master position."},
    {"match_arrow", LOWLEVEL_FN(match_arrow_impl), METH_VARARGS | METH_KEYWORDS,
     "match_arrow(index, *, queries, threshold=0.85, k=None, n_threads=None)\n--\n\n"
     "The rows of match() as an 'arrow_array_stream' capsule of one batch, with no Python "
     "object per row."},
    {"arrow_stream", LOWLEVEL_FN(arrow_stream_impl), METH_VARARGS | METH_KEYWORDS,
     "arrow_stream(columns)\n--\n\n"
     "An 'arrow_array_stream' capsule holding one batch of the result columns "
     "(query, master, score, identical[, cluster_id, canonical])."},
};

#undef LOWLEVEL_FN

}  // namespace

// Failures read as those of the other modules: one `except` clause catches
// them all.
PyObject* new_internal_error_type() noexcept {
  return lowlevel_internal_error_type();
}

namespace {

// The method slot is null because kFunctions is handed to create_module_once separately.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_lowlevel_match", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Has static storage because create_module_once gets it by name from the init function and it must
// outlast that call.
ModuleHome g_home;

}  // namespace

}  // namespace lowlevel::py

// The import system finds this symbol as "PyInit_" plus the module name, whose own leading
// underscore gives the double one. Renaming the module means changing this and kModuleDef
// together.
PyMODINIT_FUNC PyInit__lowlevel_match(void) {
  return lowlevel::py::create_module_once(lowlevel::py::g_home, lowlevel::py::kModuleDef,
                                          lowlevel::py::kFunctions);
}
