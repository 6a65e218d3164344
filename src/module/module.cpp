// The _lowlevel extension module: its entry point, function table and the
// bodies that glue argument conversion, the native pipelines and result
// building together.
//
// Every function converts all of its arguments with the GIL held, validates
// them, then runs the native work (with the GIL released where the work is
// parallel or long, and stoppable by the caller's signal handlers), and
// builds its result with the GIL held again.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "module/call_frame.hpp"
#include "module/convert.hpp"
#include "module/marshal.hpp"
#include "module/module_home.hpp"
#include "module/py_ref.hpp"
#include "normalize/normalize.hpp"
#include "pipeline/config.hpp"
#include "pipeline/pairwise_cosines.hpp"
#include "pipeline/pipelines.hpp"

namespace lowlevel::py {

namespace {

// The converted arguments of cluster_lists or candidate_pairs_lists: the
// config with what travels beside it.
struct PipelineArguments {
  // Starts with the default of every pipeline parameter, so the converter only overwrites what the
  // caller passed. It is later moved into the pipeline, and for that reason the two result options
  // below live beside it rather than in it.
  PipelineConfig config;
  // Stays separate from the config until validation has passed; only then is it built into the
  // alias table that the config carries.
  std::optional<AliasMapping> aliases;
  float min_score = kDefaultMinScore;
  bool return_canonical = kDefaultReturnCanonical;
};

// Converts the parameters after `names` in the order of the signature
// (`params`), each absent one taking its default, so that the first failure
// is that of the earliest parameter.
PipelineArguments convert_pipeline_arguments(std::span<const char* const> params,
                                             std::span<PyObject* const> bound) {
  // The value-initialised struct doubles as the table of defaults: each conversion below is given
  // the field's current value as its fallback.
  PipelineArguments out;
  PipelineConfig& config = out.config;
  // Starts at 1 because params[0] is "names", which the callers convert themselves beforehand. The
  // two spans run in parallel: bound[k] is the argument for params[k], so both must follow the
  // same order.
  for (std::size_t k = 1; k < params.size(); ++k) {
    const std::string_view name = params[k];
    PyObject* const value = bound[k];
    // Parameters that are plain integers are driven by a table pairing each name with a pointer to
    // a config member. A new one needs an entry there and in the caller's kParams, but no branch
    // here.
    const auto integer = std::find_if(kIntegerParameters.begin(), kIntegerParameters.end(),
                                      [&](const IntegerParameter& p) { return p.name == name; });
    if (integer != kIntegerParameters.end()) {
      // The arrow binds tighter than the member-pointer operator, so this reads and writes the
      // config member that integer->field designates. For "seed", an absent argument writes the
      // default seed back unchanged.
      config.*integer->field = u64_or(value, params[k], config.*integer->field);
    } else if (name == "threshold") {
      config.threshold = float32_or(value, params[k], config.threshold);
    } else if (name == "min_score") {
      out.min_score = float32_or(value, params[k], out.min_score);
    } else if (name == "aliases") {
      out.aliases = convert_aliases(value, params[k]);
    } else if (name == "n_threads") {
      config.n_threads = convert_optional_u64(value, params[k]);
    } else {
      // The names come from the kParams arrays, not from the caller, so reaching this with another
      // name means a parameter was added to a signature without a conversion here. The check makes
      // that fail loudly instead of dropping the argument.
      require_invariant(name == "return_canonical", "unknown pipeline parameter");
      // An absent argument is a null pointer, and convert_bool takes no fallback, so the default
      // is kept by skipping the call.
      if (value != nullptr) out.return_canonical = convert_bool(value, params[k]);
    }
  }
  return out;
}

// --- normalize ------------------------------------------------------------

PyObject* normalize_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 1> kParams{"name"};
    const auto bound = bind("normalize", kParams, args, kwargs);
    const std::string name = convert_str(bound[0], "name");
    // The result can be empty: for "---" each hyphen is deleted while folding, no text is left,
    // and normalize returns an empty string rather than an error.
    return make_str(normalize(name));
  });
}

// --- normalize_lists ------------------------------------------------------

PyObject* normalize_lists_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 1> kParams{"names"};
    const auto bound = bind("normalize_lists", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/true);
    // The work without the GIL reads and produces only native values. The Python list is built
    // from them on the next line, once run_released has returned and the GIL is held again.
    const OptionalNames normalized = run_released([&] { return normalize_list(names); });
    return make_optional_str_list(normalized);
  });
}

// --- cluster_lists --------------------------------------------------------

PyObject* cluster_lists_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    // The order matters twice: "names" must come first, since it is read as bound[0] and skipped
    // by the shared converter, and the rest fixes which bad argument is reported first.
    static constexpr std::array<const char*, 12> kParams{
        "names",           "threshold", "seed",           "ngram_size",
        "lsh_bands",       "lsh_rows",  "hub_radius_max", "diameter_check_min_size",
        "max_name_length", "aliases",   "n_threads",      "return_canonical"};
    const auto bound = bind("cluster_lists", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/true);
    PipelineArguments arguments = convert_pipeline_arguments(kParams, bound.values);
    PipelineConfig& config = arguments.config;
    // The score bound is passed separately from the config because the two pipeline calls check
    // different ones: the threshold here, min_score in candidate_pairs_lists.
    validate_config(config, config.threshold, ConfigCall::kClusters);
    // Must precede the run, because the config takes the table along when it is moved into the
    // pipeline. A null pointer stands for a call without an alias mapping.
    config.aliases = AliasTable::build(arguments.aliases ? &*arguments.aliases : nullptr);
    // The config is moved from here, so nothing below may read it; return_canonical is still valid
    // because it sits outside the config.
    ClusterResult result = run_released([&] { return cluster_pipeline(names, std::move(config)); });
    // Each finished list is owned by its slot, so if a later builder throws, the earlier lists are
    // released during unwinding.
    std::array<PyRef, 3> items;
    items[0] = make_optional_index_list(result.cluster_ids);
    // The tuple has three items either way, so callers can unpack it without looking at the flag.
    // The list of length 0 has no elements for its callback to supply.
    items[1] = arguments.return_canonical
                   ? make_canonical_list(result.cluster_ids, result.cluster_names)
                   : make_list(0, [](std::size_t) { return PyRef(); });
    items[2] = make_index_list(result.flagged_cluster_ids);
    return build_tuple(items);
  });
}

// --- candidate_pairs_lists -----------------------------------------------

PyObject* candidate_pairs_lists_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 9> kParams{
        "names",    "min_score",       "seed",    "ngram_size", "lsh_bands",
        "lsh_rows", "max_name_length", "aliases", "n_threads"};
    const auto bound = bind("candidate_pairs_lists", kParams, args, kwargs);
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/true);
    PipelineArguments arguments = convert_pipeline_arguments(kParams, bound.values);
    PipelineConfig& config = arguments.config;
    const float min_score = arguments.min_score;
    // config.threshold is not a parameter of this function and keeps its default, so the bound to
    // validate is min_score.
    validate_config(config, min_score, ConfigCall::kCandidatePairs);
    config.aliases = AliasTable::build(arguments.aliases ? &*arguments.aliases : nullptr);
    CandidatePairsResult result =
        run_released([&] { return candidate_pairs_pipeline(names, std::move(config), min_score); });
    std::array<PyRef, 5> items;
    // Fills slots 0 to 2 with idx_a, idx_b and score. The fixed-size span leaves slots 3 and 4 for
    // the two lists below, which give those indices their meaning.
    make_scored_pair_lists(result.pairs, std::span(items).first<3>());
    items[3] = make_str_list(result.names.unique_normalized);
    items[4] = make_optional_index_list(result.names.original_to_unique);
    return build_tuple(items);
  });
}

// --- pairwise_cosines_lists ----------------------------------------------

PyObject* pairwise_cosines_lists_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_frame([&] {
    static constexpr std::array<const char*, 2> kParams{"names", "ngram_size"};
    const auto bound = bind("pairwise_cosines_lists", kParams, args, kwargs);
    // None is refused here, unlike in the other list functions, so every position holds a name and
    // can be copied into texts without a check for gaps.
    const OptionalNames names = convert_names(bound[0], "names", /*allow_none=*/false);
    const std::uint64_t ngram_size = u64_or(bound[1], "ngram_size", kDefaultNgramSize);
    // Checked as a 64-bit value before the cast to std::size_t below, so an oversized argument is
    // judged as the caller wrote it and not after a possible narrowing.
    validate_ngram_size(ngram_size);
    // Small lists by design: computed on this thread with the GIL held.
    std::vector<std::string> texts;
    texts.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) texts.emplace_back(names[i]);
    const std::vector<ScoredPair> pairs = run_holding_gil(
        [&] { return pairwise_count_cosines(texts, static_cast<std::size_t>(ngram_size)); });
    std::array<PyRef, 3> items;
    make_scored_pair_lists(pairs, items);
    return build_tuple(items);
  });
}

// --- the function table and module creation -------------------------------

#define LOWLEVEL_FN(impl) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(impl))

// The table is walked as a span, so it needs no null entry at its end. Its flags must match the
// three-argument signatures, since the casts hide a mismatch from the compiler. CPython takes the
// part of each docstring before the "--" line as the text signature; the defaults there are plain
// text and must be kept in step with the real ones by hand.
PyMethodDef kFunctions[] = {
    {"normalize", LOWLEVEL_FN(normalize_impl), METH_VARARGS | METH_KEYWORDS,
     "normalize(name)\n--\n\n"},
    {"normalize_lists", LOWLEVEL_FN(normalize_lists_impl), METH_VARARGS | METH_KEYWORDS,
     "normalize_lists(names)\n--\n\n"
     "Batched, parallel form of normalize() over a list of names.\n\n"
     "None stays None; every other element receives exactly the string that normalize() "
     "returns for it. No truncation and no alias rewriting: only normalization."},
    {"cluster_lists", LOWLEVEL_FN(cluster_lists_impl), METH_VARARGS | METH_KEYWORDS,
     "cluster_lists(names, *, threshold=0.85, seed=0, ngram_size=3, lsh_bands=32, lsh_rows=4, "
     "hub_radius_max=2, diameter_check_min_size=5, max_name_length=256, aliases=None, "
     "n_threads=None, return_canonical=True)\n--\n\n"
     "Full clustering pipeline with list-based marshalling at the boundary between Python and "
     "the native engine.\n\n"
     "Returns (cluster_ids, canonical, flagged_cluster_ids). Each element of names is a "
     "non-empty str (clustered) or None (skipped, and receives cluster_id=None, canonical=None "
     "in the output). With return_canonical=False the canonical list comes back empty, which "
     "spares building one string object per input when the caller (cluster_names) needs only "
     "cluster ids."},
    {"candidate_pairs_lists", LOWLEVEL_FN(candidate_pairs_lists_impl), METH_VARARGS | METH_KEYWORDS,
     "candidate_pairs_lists(names, *, min_score=0.0, seed=0, ngram_size=3, lsh_bands=32, "
     "lsh_rows=4, max_name_length=256, aliases=None, n_threads=None)\n--\n\n"
     "Runs the pipeline through the TF-IDF rerank only and returns scored candidate pairs over "
     "UNIQUE normalized names.\n\n"
     "Used by the public candidates() debug call for threshold tuning; no clustering and no "
     "canonical assignment. Returns (idx_a, idx_b, score, unique_normalized, "
     "original_to_unique) where idx_a and idx_b index into unique_normalized. Pairs are "
     "filtered to score >= min_score (the default 0.0 keeps all candidates)."},
    {"pairwise_cosines_lists", LOWLEVEL_FN(pairwise_cosines_lists_impl),
     METH_VARARGS | METH_KEYWORDS,
     "pairwise_cosines_lists(names, *, ngram_size=3)\n--\n\n"
     "Pairwise cosine over a small ad-hoc list of names.\n\n"
     "Used by explain() to score the edges within one cluster on demand. No LSH blocking: all "
     "O(n^2) pairs are returned as (idx_a, idx_b, score)."},
};

// --- module attributes beyond the functions -------------------------------

}  // namespace

// Returns a new reference, or null with a Python exception set. It stands outside the unnamed
// namespace to have external linkage.
PyObject* new_internal_error_type() noexcept {
  return PyErr_NewExceptionWithDoc(
      "_lowlevel.InternalError",
      "A failure inside the native engine: a broken internal invariant, a worker pool that "
      "could not be started or a dictionary mutated while it was being read. Derives from "
      "BaseException so that handlers for ordinary errors do not swallow it.",
      PyExc_BaseException, nullptr);
}

namespace {

// The internal-error class is created on first use, which may be a raise deep
// inside a call; lookups of `InternalError` that miss the module's dict land
// here and get that same class, creating it if no call has needed it yet.
PyObject* module_getattr_impl(PyObject*, PyObject* name) {
  return call_frame([&] {
    // The type check comes first because the comparison requires a str object.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "InternalError") == 0) {
      // The caller of the hook receives a reference of its own, hence borrow, which adds one to
      // the class.
      return PyRef::borrow(require(internal_error_type()));
    }
    // Sets the Python error before the C++ throw that carries it out. AttributeError is the type
    // that hasattr and getattr with a default rely on to treat a name as missing.
    PyErr_Format(PyExc_AttributeError, "module '_lowlevel' has no attribute '%S'", name);
    throw PythonError{};
  });
}

// dir() lists the lazily created class with what the module's dict holds.
PyObject* module_dir_impl(PyObject* module, PyObject*) {
  return call_frame([&] {
    // PyDict_Keys returns a fresh list, so the append and sort below leave the module's dict
    // untouched.
    PyRef names = require_new(PyDict_Keys(require(PyModule_GetDict(module))));
    PyRef lazy = require_new(PyUnicode_FromString("InternalError"));
    if (PyList_Append(names.get(), lazy.get()) != 0 || PyList_Sort(names.get()) != 0) {
      throw PythonError{};
    }
    return names;
  });
}

// These two already have the two-argument PyCFunction signature and need no cast. Python looks
// both names up in the module's dict, where add_attributes puts them.
PyMethodDef kModuleHooks[] = {
    {"__getattr__", module_getattr_impl, METH_O, nullptr},
    {"__dir__", module_dir_impl, METH_NOARGS, nullptr},
};

#undef LOWLEVEL_FN

// The method table is null on purpose: create_module_once adds the functions itself so that it can
// list them in __all__. With no slots either, the module uses single-phase initialisation.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_lowlevel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Needs static storage, as a repeated call of the init function finds the finished module here.
ModuleHome g_home;

// The package version and the lookup hooks: module attributes that are not
// functions of the table, so they stay out of __all__.
void add_attributes(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", LOWLEVEL_VERSION) != 0) {
    throw PythonError{};
  }
  PyRef module_name = require_new(PyModule_GetNameObject(module));
  // Iterates by reference because the function object keeps the address of its definition; a loop
  // copy would leave it dangling.
  for (PyMethodDef& def : kModuleHooks) {
    // Binding the module as self is what gives module_dir_impl the module whose dict it lists.
    PyRef hook = require_new(PyCFunction_NewEx(&def, module, module_name.get()));
    if (PyObject_SetAttrString(module, def.ml_name, hook.get()) != 0) throw PythonError{};
  }
}

}  // namespace

}  // namespace lowlevel::py

// The import system finds this by name, so the suffix must stay equal to the module name. A null
// result with an exception set makes the import fail.
PyMODINIT_FUNC PyInit__lowlevel(void) {
  return lowlevel::py::create_module_once(lowlevel::py::g_home, lowlevel::py::kModuleDef,
                                          lowlevel::py::kFunctions, lowlevel::py::add_attributes);
}
