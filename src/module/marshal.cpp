#include "module/marshal.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/prefetch.hpp"
#include "module/call_frame.hpp"

namespace lowlevel::py {

namespace detail {

void creation_failed() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
  // Not the caller's fault and not memory: show what the interpreter said,
  // then end the call as an internal failure.
  PyErr_Print();
  throw InternalError("could not create a result object");
}

PyRef new_list(std::size_t size) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
  if (list == nullptr) creation_failed();
  return PyRef::steal(list);
}

void set_list_item(PyObject* list, std::size_t i, PyRef item) {
  // PyList_SetItem steals the reference, also when it fails.
  if (PyList_SetItem(list, static_cast<Py_ssize_t>(i), item.release()) != 0) creation_failed();
}

}  // namespace detail

namespace {

PyRef checked(PyObject* obj) {
  if (obj == nullptr) detail::creation_failed();
  return PyRef::steal(obj);
}

PyRef none() {
  return PyRef::borrow(Py_None);
}

PyRef make_index(std::uint32_t value) {
  return checked(PyLong_FromUnsignedLong(value));
}

}  // namespace

PyRef make_str(std::string_view utf8) {
  return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

PyRef make_optional_str_list(const OptionalNames& texts) {
  return make_list(texts.size(),
                   [&](std::size_t i) { return texts.has(i) ? make_str(texts[i]) : none(); });
}

PyRef make_str_list(const NameArena& texts) {
  return make_list(texts.size(), [&](std::size_t i) { return make_str(texts[i]); });
}

PyRef make_optional_index_list(std::span<const std::uint32_t> indices) {
  return make_list(indices.size(), [&](std::size_t i) {
    return indices[i] == kNoIndex ? none() : make_index(indices[i]);
  });
}

PyRef make_index_list(std::span<const std::uint32_t> indices) {
  return make_list(indices.size(), [&](std::size_t i) { return make_index(indices[i]); });
}

PyRef make_canonical_list(std::span<const std::uint32_t> cluster_ids, const NameArena& names) {
  // The inputs of one cluster share one str: decoding and allocating a str
  // costs more than the look-up. (Ints are cheaper to make than to look
  // up, so ids are not shared.) The strs are made in cluster order, which
  // reads the names in order and lays the strs out in it. A cluster's
  // positions then lie anywhere in the input, so each reads the cluster's
  // slot and writes its str's reference count, both anywhere in memory
  // once there are millions of clusters: asking for the slot of a position
  // further on, and for the str of a nearer one, lets those reads overlap.
  constexpr std::size_t kSlotAhead = 16;
  constexpr std::size_t kStrAhead = 8;
  std::vector<PyRef> made(names.size());
  for (std::size_t id = 0; id < names.size(); ++id) made[id] = make_str(names[id]);
  const auto slot_of = [&](std::size_t i) -> const PyRef* {
    const std::uint32_t id = i < cluster_ids.size() ? cluster_ids[i] : kNoIndex;
    return id < made.size() ? &made[id] : nullptr;
  };
  return make_list(cluster_ids.size(), [&](std::size_t i) {
    if (const PyRef* slot = slot_of(i + kSlotAhead)) prefetch(slot);
    if (const PyRef* slot = slot_of(i + kStrAhead)) prefetch(slot->get());
    const std::uint32_t id = cluster_ids[i];
    if (id == kNoIndex) return none();
    require_invariant(id < names.size(), "cluster id outside the cluster names");
    return PyRef::borrow(made[id].get());
  });
}

void make_scored_pair_lists(const std::vector<ScoredPair>& pairs, std::span<PyRef, 3> out) {
  PyRef first = detail::new_list(pairs.size());
  PyRef second = detail::new_list(pairs.size());
  PyRef scores = detail::new_list(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    detail::set_list_item(first.get(), i, make_index(pairs[i].a));
    detail::set_list_item(second.get(), i, make_index(pairs[i].b));
    detail::set_list_item(scores.get(), i,
                          checked(PyFloat_FromDouble(static_cast<double>(pairs[i].score))));
  }
  out[0] = std::move(first);
  out[1] = std::move(second);
  out[2] = std::move(scores);
}

PyRef build_tuple(std::span<PyRef> items) {
  PyRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release()) != 0) {
      detail::creation_failed();
    }
  }
  return tuple;
}

}  // namespace lowlevel::py
