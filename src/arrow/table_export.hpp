// A small table handed to Arrow consumers through the C stream interface:
// one record batch (a struct array) of int64, float64, bool and UTF-8
// columns, any of them nullable.
//
// The stream owns the columns' buffers; every array it gives out shares
// them through a reference count, so a consumer may keep an array after the
// stream is released, and may release the arrays and the stream in any
// order. Consumers that move a child array out of the batch release it on
// their own; the batch releases only the children still in place.
//
// Cost: the columns are moved in; bitmaps and string offsets are built once.
//
// Thread-safety: a stream is used by one consumer thread at a time, as the
// interface prescribes; released arrays may be freed from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arrow/c_data.hpp"
#include "common/optional_names.hpp"

namespace lowlevel {

struct ExportColumn {
  enum class Type { kInt64, kFloat64, kBool, kString };
  std::string name;
  Type type = Type::kInt64;
  std::vector<std::int64_t> ints;     // kInt64
  std::vector<double> floats;         // kFloat64
  std::vector<std::uint8_t> bools;    // kBool, 0 or 1 per row
  OptionalNames strings;              // kString; absent entries are nulls
  std::vector<std::uint8_t> present;  // kInt64 only: 0 marks a null; empty: none
};

// Fills `out` with a stream of one batch of `rows` rows holding `columns`
// (each of `rows` values), then the end of the stream. InternalError if a
// column's length is not `rows`.
void export_table(std::vector<ExportColumn> columns, std::size_t rows, ArrowArrayStream* out);

}  // namespace lowlevel
