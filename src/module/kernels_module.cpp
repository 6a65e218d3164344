// The _lowlevel_kernels extension module: the pipeline's stages as separate
// calls (pipeline/stage_kernels.hpp), for a distributed plan that runs them
// on partitions of a large input and joins their results itself.
//
// Names go in as lists of str or Arrow string columns, and out as lists of
// str or (arrow=True) Arrow stream capsules; everything else crosses as bytes of
// native-endian fixed-width values (band keys as uint64, ids as uint32,
// scores as float32, terms as n bytes each), which a caller reads without a
// Python object per value (numpy.frombuffer, Arrow buffers) and ships as is.
// Arguments are converted with the GIL held and checked by the engine's
// checks of _lowlevel, with its messages; the stage runs without the GIL, and
// the result is built with it again, as in _lowlevel. The module's DEFAULTS
// dict gives the engine's defaults of the parameters to Python code that
// wraps the calls (the Spark plan), so no copy of them can drift.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/table_export.hpp"
#include "common/indices.hpp"
#include "module/arrow_export.hpp"
#include "module/call_frame.hpp"
#include "module/convert.hpp"
#include "module/marshal.hpp"
#include "module/module_home.hpp"
#include "module/py_ref.hpp"
#include "pipeline/config.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/stage_kernels.hpp"

namespace lowlevel::py {

namespace {

// A read-only view of a bytes-like argument, released with the GIL held
// when the body ends (declare it before any GilRelease).
class BufferView {
 public:
  // A missing argument (null) and an object without the buffer protocol end in the same TypeError.
  // The message carries the "argument '...'" prefix itself, because with_param in convert.cpp is
  // not on this path. When the constructor throws, the destructor does not run, so
  // PyBuffer_Release is called just for a view that was filled.
  BufferView(PyObject* obj, const char* param) {
    // PyObject_GetBuffer is in the limited API from 3.11 on.
    if (obj == nullptr || PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) != 0) {
      // Only PyObject_GetBuffer can have left an exception here, so a null obj has nothing to
      // clear. Whatever the exporter raised is dropped in favour of the TypeError below.
      if (obj != nullptr) PyErr_Clear();
      const std::string message = "argument '" + std::string(param) + "' must be bytes-like";
      PyErr_SetString(PyExc_TypeError, message.c_str());
      throw PythonError{};
    }
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  // Two copies would release the same Py_buffer twice, so a view stays where it was declared and
  // is passed on by reference. It keeps the exporter's memory valid until the destructor runs.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// Copies the bytes into a vector of T, so the result is aligned for T whatever the buffer's
// address was and no longer depends on Python memory. A size that is no multiple of sizeof(T)
// raises ValueError: for uint32, 12 bytes give three values, while 10 leave a remainder of 2 and
// fail.
template <class T>
std::vector<T> copy_values(const BufferView& buffer, const char* param) {
  if (buffer.size() % sizeof(T) != 0) {
    const std::string message =
        std::string(param) + " must hold whole " + std::to_string(sizeof(T)) + "-byte values";
    raise_value_error(message.c_str());
  }
  std::vector<T> values(buffer.size() / sizeof(T));
  // An empty buffer may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(values.data(), buffer.data(), buffer.size());
  return values;
}

// The inverse of copy_values: the vector's memory is copied as it stands, in native byte order and
// without a header, so the reader has to know the element type. An empty vector gives empty bytes.
// Needs the GIL.
template <class T>
PyRef make_bytes(const std::vector<T>& values) {
  return require_new(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                               static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

// Copies the texts in order and skips no entry, so an index into the arena is also an index into
// `names`. Its callers convert with allow_none=false, which leaves no absent entry to lose. It
// touches native memory alone and can therefore run inside their GilRelease blocks.
NameArena present_names(const OptionalNames& names) {
  NameArena arena;
  arena.reserve(names.size(), names.texts.total_bytes());
  for (std::size_t i = 0; i < names.size(); ++i) arena.push_back(names[i]);
  return arena;
}

// --- prepare_names ----------------------------------------------------------

PyObject* prepare_names_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 5> kParams{"names", "max_name_length", "aliases",
                                                        "n_threads", "arrow"};
    // bound[i] belongs to kParams[i] and is null when the argument was left out, a case u64_or
    // turns into the default. The indices below are written by hand, so reordering kParams means
    // renumbering them.
    const auto bound = bind("prepare_names", kParams, args, kwargs);
    // This is the one kernel that accepts None among the names; the others take names that are
    // already prepared and refuse it.
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/true);
    const std::uint64_t max_name_length =
        u64_or(bound[1], "max_name_length", kDefaultMaxNameLength);
    const std::optional<AliasMapping> mapping = convert_aliases(bound[2], "aliases");
    const std::optional<std::uint64_t> n_threads = convert_optional_u64(bound[3], "n_threads");
    // The null test must come first: convert_bool looks at the object's type and has no case for a
    // missing argument.
    const bool arrow = bound[4] != nullptr && convert_bool(bound[4], "arrow");
    // Absent and None both leave `mapping` empty and reach build as a null pointer, while an empty
    // dict arrives as a pointer to an empty mapping. The table is built from native strings, so
    // the stage can use it without the GIL.
    const AliasTable aliases = AliasTable::build(mapping ? &*mapping : nullptr);
    // Declared outside the block so that the result outlives it: the GIL is back once `unlocked`
    // is destroyed, and the list or capsule below may be built only then.
    OptionalNames prepared;
    {
      GilRelease unlocked;
      prepared = prepare_part(names, max_name_length, aliases, n_threads);
    }
    if (!arrow) return make_optional_str_list(prepared);
    std::vector<ExportColumn> columns(1);
    columns[0].name = "name";
    columns[0].type = ExportColumn::Type::kString;
    // Read before the move on the next line, after which the size of `prepared` can no longer be
    // relied on.
    const std::size_t rows = prepared.size();
    columns[0].strings = std::move(prepared);
    return arrow_stream_capsule(std::move(columns), rows);
  });
}

// --- band_keys --------------------------------------------------------------

PyObject* band_keys_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 6> kParams{"names",     "seed",     "ngram_size",
                                                        "lsh_bands", "lsh_rows", "n_threads"};
    const auto bound = bind("band_keys", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/false);
    const std::uint64_t seed = u64_or(bound[1], "seed", kDefaultSeed);
    const std::uint64_t ngram_size = u64_or(bound[2], "ngram_size", kDefaultNgramSize);
    const std::uint64_t bands = u64_or(bound[3], "lsh_bands", kDefaultBands);
    const std::uint64_t rows = u64_or(bound[4], "lsh_rows", kDefaultRows);
    const std::optional<std::uint64_t> n_threads = convert_optional_u64(bound[5], "n_threads");
    // The range checks wait until every argument has converted, so a wrong type is reported ahead
    // of a value out of range. They also come before the narrowing casts and before the GIL is
    // given up.
    validate_ngram_size(ngram_size);
    validate_bands(bands, rows);
    std::vector<std::uint64_t> keys;
    {
      GilRelease unlocked;
      keys = band_keys_part(present_names(names), seed, static_cast<std::size_t>(ngram_size),
                            static_cast<std::size_t>(bands), static_cast<std::size_t>(rows),
                            n_threads);
    }
    // The keys go out as one flat array, name after name. With 32 bands a name takes 256 bytes, so
    // the keys of name 2 start at value 64, byte 512.
    return make_bytes(keys);
  });
}

// --- document_frequencies ---------------------------------------------------

PyObject* document_frequencies_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 2> kParams{"names", "ngram_size"};
    const auto bound = bind("document_frequencies", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/false);
    const std::uint64_t n = u64_or(bound[1], "ngram_size", kDefaultNgramSize);
    validate_ngram_size(n);
    const auto ngram_size = static_cast<std::size_t>(n);
    std::vector<TermFrequency> vocabulary;
    {
      GilRelease unlocked;
      vocabulary = frequencies_part(present_names(names), ngram_size);
    }
    std::string terms;
    // The terms are joined without separators, which works because each one is ngram_size bytes
    // long: with a size of 3, term 4 starts at byte 12. vocabulary_of cuts the string up again by
    // the same rule.
    terms.reserve(vocabulary.size() * ngram_size);
    std::vector<std::uint32_t> counts;
    counts.reserve(vocabulary.size());
    for (const TermFrequency& entry : vocabulary) {
      terms += entry.term;
      // Appended in the same pass as the term, so that counts[k] belongs to the k-th slice of
      // `terms`.
      counts.push_back(entry.documents);
    }
    std::array<PyRef, 2> items;
    items[0] =
        require_new(PyBytes_FromStringAndSize(terms.data(), static_cast<Py_ssize_t>(terms.size())));
    items[1] = make_bytes(counts);
    return build_tuple(items);
  });
}

// --- score_buckets ----------------------------------------------------------

std::vector<TermFrequency> vocabulary_of(const BufferView& terms, const BufferView& counts,
                                         std::size_t n, std::uint64_t documents) {
  // Rebuilds the (term, count) list from the two byte strings that document_frequencies returns. n
  // divides the size of `terms` below, so it must not be zero; both callers run
  // validate_ngram_size before they get here.
  const std::vector<std::uint32_t> frequencies = copy_values<std::uint32_t>(counts, "counts");
  // Divided, not multiplied: with any n accepted, a product could wrap.
  if (terms.size() % n != 0 || terms.size() / n != frequencies.size()) {
    // With n = 3 and four counts, `terms` has to be 12 bytes: 13 leave a remainder, and 9 divide
    // evenly but make three terms. Passing this test is what keeps the slices in the loop inside
    // the buffer.
    raise_value_error("terms must hold ngram_size bytes for each of the counts");
  }
  std::vector<TermFrequency> vocabulary(frequencies.size());
  for (std::size_t k = 0; k < frequencies.size(); ++k) {
    // assign copies the n bytes, so the vocabulary stays valid without the Python buffer and can
    // be read while the GIL is released.
    vocabulary[k].term.assign(terms.data() + k * n, n);
    vocabulary[k].documents = frequencies[k];
    // A listed term occurs in at least one name and in no more names than there are. With
    // unique_count 10, counts of 0 and 11 are both refused.
    if (frequencies[k] < 1 || frequencies[k] > documents) {
      raise_value_error("every count must lie between 1 and unique_count");
    }
    // The strict comparison with the previous term rules out duplicates as well as a wrong order:
    // "abc", "abd" passes, while "abc", "abc" fails because neither is less than the other. The
    // first term has no predecessor to compare with.
    if (k > 0 && !(vocabulary[k - 1].term < vocabulary[k].term)) {
      raise_value_error("terms must be ascending and distinct");
    }
  }
  return vocabulary;
}

// Scored pairs as three bytes objects: the first ids, the second ids (both
// uint32) and the scores (float32), which numpy wraps without a copy.
PyRef pair_columns(const std::vector<ScoredPair>& pairs) {
  // Turns the array of pairs into three columns of equal length, with entry k of each describing
  // pair k. The order of `pairs` is kept.
  std::vector<std::uint32_t> first(pairs.size());
  std::vector<std::uint32_t> second(pairs.size());
  std::vector<float> scores(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    first[k] = pairs[k].a;
    second[k] = pairs[k].b;
    scores[k] = pairs[k].score;
  }
  std::array<PyRef, 3> items;
  items[0] = make_bytes(first);
  items[1] = make_bytes(second);
  items[2] = make_bytes(scores);
  return build_tuple(items);
}

PyObject* score_buckets_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 8> kParams{"names",     "buckets",      "terms",
                                                        "counts",    "unique_count", "ngram_size",
                                                        "min_score", "n_threads"};
    const auto bound = bind("score_buckets", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/false);
    // Indices 1 to 4 are buckets, terms, counts and unique_count, and these four must stay in
    // those places in kParams. The loop runs before the views are made, since BufferView would
    // report a missing argument as a TypeError instead of this ValueError.
    for (std::size_t k = 1; k <= 4; ++k) {
      if (bound[k] == nullptr) {
        const std::string message = std::string(kParams[k]) + " is required";
        raise_value_error(message.c_str());
      }
    }
    const BufferView bucket_bytes(bound[1], "buckets");
    const BufferView terms(bound[2], "terms");
    const BufferView counts(bound[3], "counts");
    const std::uint64_t unique_count = convert_u64(bound[4], "unique_count");
    const std::uint64_t n = u64_or(bound[5], "ngram_size", kDefaultNgramSize);
    const float min_score = float32_or(bound[6], "min_score", kDefaultMinScore);
    const std::optional<std::uint64_t> n_threads = convert_optional_u64(bound[7], "n_threads");
    validate_unit_interval(min_score, "min_score");
    validate_ngram_size(n);
    const auto ngram_size = static_cast<std::size_t>(n);
    // Keeps the later cast of unique_count to uint32 exact. Together with the next check it also
    // holds names.size() below kNoIndex, so no index of a name can be mistaken for the marker that
    // closes a bucket.
    if (unique_count >= kNoIndex) raise_value_error("unique_count must be below 2**32 - 1");
    if (names.size() > unique_count) raise_value_error("more names than unique_count");
    std::vector<std::uint32_t> members = copy_values<std::uint32_t>(bucket_bytes, "buckets");
    // The ids come from the caller and are used to index `names`, so they are checked before the
    // stage sees them. A non-null result is the error text itself. This has to happen here,
    // because raising needs the GIL.
    if (const char* fault = bucket_members_fault(members, names.size())) {
      raise_value_error(fault);
    }
    const std::vector<TermFrequency> vocabulary =
        vocabulary_of(terms, counts, ngram_size, unique_count);
    std::vector<ScoredPair> pairs;
    {
      GilRelease unlocked;
      // `members` is handed over and must not be read afterwards. The arena is a temporary that
      // lives until the call returns, which is as long as the stage needs it.
      pairs = score_bucket_part(present_names(names), std::move(members), vocabulary,
                                static_cast<std::uint32_t>(unique_count), ngram_size, min_score,
                                n_threads);
    }
    return pair_columns(pairs);
  });
}

// --- prefix_routes, score_routed -------------------------------------------

// The arguments both prefix-routing kernels share after the names: the
// summed frequencies, the unique count, the n-gram size and the minimum,
// which must lie above 0 (at 0 every name's prefix is all of it). Converted
// first, with every other argument, then checked (check()).
struct RoutingArguments {
  // If a later argument fails to convert, the views already made are destroyed and release their
  // buffers. ngram_size alone may be absent; the other four go through required().
  RoutingArguments(PyObject* terms_arg, PyObject* counts_arg, PyObject* unique_count_arg,
                   PyObject* ngram_size_arg, PyObject* min_score_arg)
      : terms(required(terms_arg, "terms"), "terms"),
        counts(required(counts_arg, "counts"), "counts"),
        unique_count(convert_u64(required(unique_count_arg, "unique_count"), "unique_count")),
        n(u64_or(ngram_size_arg, "ngram_size", kDefaultNgramSize)),
        min_score(float32_or(required(min_score_arg, "min_score"), "min_score", kDefaultMinScore)) {
  }

  // Hands the object back so that the test can sit inside an initializer, where it runs before
  // BufferView or convert_u64 sees the pointer. It is static so that the kernels can use it for
  // `group` and `groups`, which are not part of this struct.
  static PyObject* required(PyObject* obj, const char* param) {
    if (obj == nullptr) {
      const std::string message = std::string(param) + " is required";
      raise_value_error(message.c_str());
    }
    return obj;
  }

  // The model's frequencies, once every argument has converted.
  std::vector<TermFrequency> check(std::size_t names) const {
    validate_unit_interval(min_score, "min_score");
    // Written as a negated comparison so that NaN, which is not above 0, is refused too.
    if (!(min_score > 0.0f)) raise_value_error("min_score must be above 0 for prefix routing");
    validate_ngram_size(n);
    // After this check the callers can cast unique_count to uint32 without losing bits, so check()
    // has to run before they do.
    if (unique_count >= kNoIndex) raise_value_error("unique_count must be below 2**32 - 1");
    if (names > unique_count) raise_value_error("more names than unique_count");
    return vocabulary_of(terms, counts, static_cast<std::size_t>(n), unique_count);
  }

  // Members are initialized in the order of these declarations, not in that of the constructor's
  // list. The order therefore decides which of several bad arguments is reported, and the two
  // should be kept the same.
  BufferView terms;
  BufferView counts;
  std::uint64_t unique_count;
  std::uint64_t n;
  float min_score;
};

// The upper bound makes the cast exact and keeps the count below kNoIndex: 4294967294 passes and
// 4294967295 does not. Zero is refused because there would be no group to send a name to.
std::uint32_t checked_groups(std::uint64_t groups) {
  if (groups < 1 || groups >= kNoIndex) raise_value_error("groups must lie in 1 .. 2**32 - 2");
  return static_cast<std::uint32_t>(groups);
}

PyObject* prefix_routes_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 8> kParams{"names",        "terms",      "counts",
                                                        "unique_count", "ngram_size", "min_score",
                                                        "groups",       "n_threads"};
    const auto bound = bind("prefix_routes", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/false);
    const RoutingArguments routing(bound[1], bound[2], bound[3], bound[4], bound[5]);
    const std::uint64_t groups =
        convert_u64(RoutingArguments::required(bound[6], "groups"), "groups");
    const std::optional<std::uint64_t> n_threads = convert_optional_u64(bound[7], "n_threads");
    // Called only after `groups` and `n_threads` have converted, so that a wrong type in any
    // argument is reported before a value out of range.
    const std::vector<TermFrequency> vocabulary = routing.check(names.size());
    const std::uint32_t group_count = checked_groups(groups);
    PrefixRoutes routes;
    {
      GilRelease unlocked;
      routes = prefix_routes_part(
          present_names(names), vocabulary, static_cast<std::uint32_t>(routing.unique_count),
          static_cast<std::size_t>(routing.n), routing.min_score, group_count, n_threads);
    }
    std::array<PyRef, 4> items;
    // `rows` and `groups` are parallel arrays: entry k of both makes one route, and a name sent to
    // several groups appears once for each.
    items[0] = make_bytes(routes.rows);
    items[1] = make_bytes(routes.groups);
    items[2] = require_new(PyLong_FromUnsignedLongLong(routes.prefix_terms));
    // Py_True and Py_False are not new references, hence borrow here, where the items above own
    // what they hold. The caller has to look at this flag before using the routes: when it is
    // False the empty arrays mean that routing does not apply, not that no pairs exist.
    items[3] = PyRef::borrow(routes.bounded ? Py_True : Py_False);
    return build_tuple(items);
  });
}

PyObject* score_routed_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 12> kParams{
        "names",     "terms",    "counts",    "unique_count", "ngram_size", "seed",
        "lsh_bands", "lsh_rows", "min_score", "group",        "groups",     "n_threads"};
    const auto bound = bind("score_routed", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/false);
    // min_score is bound[8] here, because the seed and the LSH parameters stand between it and
    // ngram_size; in prefix_routes it is bound[5].
    const RoutingArguments routing(bound[1], bound[2], bound[3], bound[4], bound[8]);
    const std::uint64_t seed = u64_or(bound[5], "seed", kDefaultSeed);
    const std::uint64_t bands = u64_or(bound[6], "lsh_bands", kDefaultBands);
    const std::uint64_t rows = u64_or(bound[7], "lsh_rows", kDefaultRows);
    const std::uint64_t group = convert_u64(RoutingArguments::required(bound[9], "group"), "group");
    const std::uint64_t groups =
        convert_u64(RoutingArguments::required(bound[10], "groups"), "groups");
    const std::optional<std::uint64_t> n_threads = convert_optional_u64(bound[11], "n_threads");
    validate_bands(bands, rows);
    const std::vector<TermFrequency> vocabulary = routing.check(names.size());
    const std::uint32_t group_count = checked_groups(groups);
    // Groups are numbered from 0, so with 8 groups the last valid one is 7. Being below
    // group_count also makes the cast of `group` to uint32 exact.
    if (group >= group_count) raise_value_error("group must be below groups");
    std::vector<ScoredPair> pairs;
    {
      GilRelease unlocked;
      pairs = score_routed_part(
          present_names(names), vocabulary, static_cast<std::uint32_t>(routing.unique_count),
          static_cast<std::size_t>(routing.n), seed, static_cast<std::size_t>(bands),
          static_cast<std::size_t>(rows), routing.min_score, static_cast<std::uint32_t>(group),
          group_count, n_threads);
    }
    return pair_columns(pairs);
  });
}

// --- cluster_edges ----------------------------------------------------------

PyObject* cluster_edges_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 5> kParams{"names", "edges", "hub_radius_max",
                                                        "diameter_check_min_size", "arrow"};
    const auto bound = bind("cluster_edges", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/false);
    // Tested before the view is made, so that a missing argument gives a ValueError as in the
    // other kernels, not the TypeError of BufferView.
    if (bound[1] == nullptr) raise_value_error("edges is required");
    const BufferView edge_bytes(bound[1], "edges");
    const std::uint64_t hub_radius_max = u64_or(bound[2], "hub_radius_max", kDefaultHubRadiusMax);
    const std::uint64_t diameter_check_min_size =
        u64_or(bound[3], "diameter_check_min_size", kDefaultDiameterCheckMinSize);
    const bool arrow = bound[4] != nullptr && convert_bool(bound[4], "arrow");
    const std::vector<std::uint32_t> ends = copy_values<std::uint32_t>(edge_bytes, "edges");
    // copy_values has already made sure of whole uint32 values, but an edge needs two. 12 bytes
    // hold three ids and fail here, while 16 bytes give two edges.
    if (ends.size() % 2 != 0) raise_value_error("edges must hold pairs of ids");
    if (names.size() >= kNoIndex) raise_value_error("too many names");
    std::vector<Edge> edges(ends.size() / 2);
    for (std::size_t k = 0; k < edges.size(); ++k) {
      edges[k] = {ends[2 * k], ends[2 * k + 1]};
      // Both ends index `names`, so with five names only ids 0 to 4 pass. Edges from a name to
      // itself and repeated edges are not refused here and go on to the stage.
      if (edges[k].a >= names.size() || edges[k].b >= names.size()) {
        raise_value_error("edge id beyond the names");
      }
    }
    ClusterResult result;
    {
      GilRelease unlocked;
      result =
          cluster_edges_part(present_names(names), edges, hub_radius_max, diameter_check_min_size);
    }
    std::array<PyRef, 3> items;
    items[0] = make_bytes(result.cluster_ids);
    if (arrow) {
      std::vector<ExportColumn> columns(1);
      columns[0].name = "canonical";
      columns[0].type = ExportColumn::Type::kString;
      // Taken before cluster_names is moved from, since both the presence flags and the row count
      // need it.
      const std::size_t clusters = result.cluster_names.size();
      columns[0].strings.texts = std::move(result.cluster_names);
      // Every cluster has a name, so each row is marked present and the column has no nulls.
      columns[0].strings.present.assign(clusters, 1);
      items[1] = arrow_stream_capsule(std::move(columns), clusters);
    } else {
      items[1] = make_str_list(result.cluster_names);
    }
    items[2] = make_bytes(result.flagged_cluster_ids);
    return build_tuple(items);
  });
}

// The implementations take three arguments and PyCFunction two, so the pointer goes through void
// (*)(), which compilers accept without a warning about mismatched function types. The call is
// correct only because METH_KEYWORDS makes Python pass the third argument; the flag must stay with
// every entry that uses this macro.
#define LOWLEVEL_FN(impl) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(impl))

// Python takes the part of each docstring before "--" as the function's signature for help() and
// inspect. The defaults in it are plain text, so a changed kDefault constant has to be changed
// here by hand too, unlike in DEFAULTS.
PyMethodDef kFunctions[] = {
    {"prepare_names", LOWLEVEL_FN(prepare_names_impl), METH_VARARGS | METH_KEYWORDS,
     "prepare_names(names, *, max_name_length=256, aliases=None, n_threads=None, arrow=False)"
     "\n--\n\n"
     "The prepared name of every input, as cluster_lists prepares it (truncation, "
     "normalization, aliases): a str, or None for None and for inputs that prepare to "
     "nothing. Not deduplicated. With arrow=True, an Arrow stream capsule of one batch with "
     "the string column 'name' instead of a list (nulls for None)."},
    {"band_keys", LOWLEVEL_FN(band_keys_impl), METH_VARARGS | METH_KEYWORDS,
     "band_keys(names, *, seed=0, ngram_size=3, lsh_bands=32, lsh_rows=4, n_threads=None)\n"
     "--\n\n"
     "The LSH band keys of prepared names: bytes of lsh_bands native uint64 values per name, "
     "name after name. Names that share a key are candidate pairs."},
    {"document_frequencies", LOWLEVEL_FN(document_frequencies_impl), METH_VARARGS | METH_KEYWORDS,
     "document_frequencies(names, *, ngram_size=3)\n--\n\n"
     "Document frequencies of the n-grams of prepared unique names, spaces removed: "
     "(terms, counts), terms ascending and ngram_size bytes each, counts native uint32. Counts "
     "of disjoint sets of names add up to the counts of their union."},
    {"score_buckets", LOWLEVEL_FN(score_buckets_impl), METH_VARARGS | METH_KEYWORDS,
     "score_buckets(names, *, buckets, terms, counts, unique_count, ngram_size=3, "
     "min_score=0.0, n_threads=None)\n--\n\n"
     "Scores the pairs of some LSH buckets with the TF-IDF model of the summed document "
     "frequencies (terms, counts) of all unique_count unique names. buckets holds native "
     "uint32 indices into names, each bucket ascending with two or more ids and closed by "
     "0xFFFFFFFF. Returns (a, b, score) as bytes of uint32, uint32 and float32: the pairs "
     "with score >= min_score, ascending by (a, b), each once."},
    {"prefix_routes", LOWLEVEL_FN(prefix_routes_impl), METH_VARARGS | METH_KEYWORDS,
     "prefix_routes(names, *, terms, counts, unique_count, ngram_size=3, min_score, groups, "
     "n_threads=None)\n--\n\n"
     "Where prefix routing sends prepared unique names, under the TF-IDF model of the summed "
     "document frequencies (terms, counts) of all unique_count unique names and a min_score "
     "above 0: the groups (below groups) of each name's prefix terms, the terms that a pair "
     "reaching min_score shares. Returns (rows, groups, prefix_terms, bounded): rows and "
     "groups as bytes of native uint32, name rows[k] going to group groups[k], each name's "
     "groups distinct; the number of prefix terms routed; and False, with nothing routed, "
     "when a vector is too long for the prefix bound, so that no name may be routed so."},
    {"score_routed", LOWLEVEL_FN(score_routed_impl), METH_VARARGS | METH_KEYWORDS,
     "score_routed(names, *, terms, counts, unique_count, ngram_size=3, seed=0, lsh_bands=32, "
     "lsh_rows=4, min_score, group, groups, n_threads=None)\n--\n\n"
     "Scores the names prefix_routes sent to one group: the pairs that share an LSH band key "
     "and whose first common prefix term routes to this group, with score >= min_score. "
     "Returns (a, b, score) as bytes of uint32 indices into names, uint32 and float32, "
     "ascending by (a, b). Over all groups, every pair that reaches min_score is kept once."},
    {"cluster_edges", LOWLEVEL_FN(cluster_edges_impl), METH_VARARGS | METH_KEYWORDS,
     "cluster_edges(names, *, edges, hub_radius_max=2, diameter_check_min_size=5, "
     "arrow=False)\n--\n\n"
     "Clusters the graph of edges (native uint32 pairs of indices into names): components, "
     "hub splitting and canonical names, as cluster_lists does. Returns (cluster_ids, "
     "canonical, flagged_cluster_ids): one uint32 cluster id per name, numbered in canonical "
     "name order, the canonical name of each cluster, and the ascending uint32 ids of the "
     "flagged clusters. With arrow=True, canonical is an Arrow stream capsule of one batch with "
     "the string column 'canonical'."},
};

#undef LOWLEVEL_FN

}  // namespace

// The kernels fail as the single-machine path does: a caller that runs both
// catches one class.
PyObject* new_internal_error_type() noexcept {
  return lowlevel_internal_error_type();
}

namespace {

// The method slot is null because the functions are not registered through the definition:
// kFunctions goes to create_module_once as an argument of its own.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_lowlevel_kernels", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ModuleHome g_home;

// DEFAULTS: each optional parameter of cluster_lists and
// candidate_pairs_lists with the value an absent argument takes. Scores are
// given by their shortest text, so 0.85 reads 0.85 and not the double
// nearest to the float32 the engine keeps.
void add_attributes(PyObject* module) {
  PyRef defaults = require_new(PyDict_New());
  const auto add = [&](std::string_view name, PyRef value) {
    // A string_view need not end in a NUL, which PyDict_SetItemString relies on, hence the copy.
    // The dict takes its own reference to the value, so the PyRef still releases the one it holds.
    const std::string key(name);
    if (PyDict_SetItemString(defaults.get(), key.c_str(), value.get()) != 0) throw PythonError{};
  };
  // Goes through text because widening the float directly would show 0.85 as 0.8500000238418579.
  const auto score = [](float value) {
    PyRef text = require_new(PyUnicode_FromString(format_float32(value).c_str()));
    return require_new(PyFloat_FromString(text.get()));
  };
  const PipelineConfig config;
  add("threshold", score(config.threshold));
  add("min_score", score(kDefaultMinScore));
  // `field` is a pointer to a member of PipelineConfig, so each row of the table reads its default
  // from the default-constructed config. A parameter added to the table shows up in DEFAULTS
  // without a change here.
  for (const IntegerParameter& parameter : kIntegerParameters) {
    add(parameter.name, require_new(PyLong_FromUnsignedLongLong(config.*parameter.field)));
  }
  // None can be passed back as it is: convert_aliases and convert_optional_u64 treat it like an
  // absent argument.
  add("aliases", PyRef::borrow(Py_None));
  add("n_threads", PyRef::borrow(Py_None));
  add("return_canonical", PyRef::borrow(kDefaultReturnCanonical ? Py_True : Py_False));
  // Read-only, so that no caller changes what the next reader takes.
  PyRef view = require_new(PyDictProxy_New(defaults.get()));
  // PyModule_AddObjectRef takes its own reference and leaves `view` to release its own, unlike
  // PyModule_AddObject, which steals one on success. The proxy in turn keeps the dict alive after
  // `defaults` is gone.
  if (PyModule_AddObjectRef(module, "DEFAULTS", view.get()) != 0) throw PythonError{};
}

}  // namespace

}  // namespace lowlevel::py

// The import system looks this symbol up by name, so the part after PyInit_ has to match the
// module's file name and should match the name in kModuleDef.
PyMODINIT_FUNC PyInit__lowlevel_kernels(void) {
  return lowlevel::py::create_module_once(lowlevel::py::g_home, lowlevel::py::kModuleDef,
                                          lowlevel::py::kFunctions, lowlevel::py::add_attributes);
}
