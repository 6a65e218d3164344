// Builders that turn native results into new Python objects.
//
// Each returns a new reference in a PyRef or throws: a MemoryError from the
// interpreter passes through as MemoryError; any other failure to create an
// object is printed to stderr and becomes the internal-error exception.
// Partly built containers are released by their PyRef on the way out.
// GIL required.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/name_arena.hpp"
#include "common/optional_names.hpp"
#include "module/py_ref.hpp"
#include "scoring/scored_pair.hpp"

namespace lowlevel::py {

PyRef make_str(std::string_view utf8);
// One str per text; absent entries become None.
PyRef make_optional_str_list(const OptionalNames& texts);
PyRef make_str_list(const NameArena& texts);
// One int per index; kNoIndex entries become None.
PyRef make_optional_index_list(std::span<const std::uint32_t> indices);
PyRef make_index_list(std::span<const std::uint32_t> indices);
// Per position, the name of its cluster (None where the position has none);
// the positions of one cluster share one str object.
PyRef make_canonical_list(std::span<const std::uint32_t> cluster_ids, const NameArena& names);
PyRef build_tuple(std::span<PyRef> items);
// Splits scored pairs into three lists in one pass over the pairs' order:
// first indices, second indices, scores (float32 widened exactly).
void make_scored_pair_lists(const std::vector<ScoredPair>& pairs, std::span<PyRef, 3> out);

// Builds a list of `size` items from make_item(i) -> PyRef.
template <class MakeItem>
PyRef make_list(std::size_t size, MakeItem&& make_item);

namespace detail {
[[noreturn]] void creation_failed();
PyRef new_list(std::size_t size);
void set_list_item(PyObject* list, std::size_t i, PyRef item);
}  // namespace detail

template <class MakeItem>
PyRef make_list(std::size_t size, MakeItem&& make_item) {
  PyRef list = detail::new_list(size);
  for (std::size_t i = 0; i < size; ++i) detail::set_list_item(list.get(), i, make_item(i));
  return list;
}

}  // namespace lowlevel::py
