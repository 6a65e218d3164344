// Results handed to Python as Arrow data: a capsule named
// 'arrow_array_stream' holding a stream of one record batch (see
// arrow/table_export.hpp), which pyarrow, polars and any other consumer of
// the PyCapsule interface read without a copy of the buffers. The capsule
// releases the stream when it is collected, unless a consumer took it.
#pragma once

#include <cstddef>
#include <vector>

#include "arrow/table_export.hpp"
#include "module/py_ref.hpp"

namespace lowlevel::py {

// The capsule of a stream over `columns` (each of `rows` values). GIL held.
PyRef arrow_stream_capsule(std::vector<ExportColumn> columns, std::size_t rows);

}  // namespace lowlevel::py
