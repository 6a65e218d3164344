// Names from any object that exports Arrow data through the PyCapsule
// interface: __arrow_c_stream__ (a stream of arrays, e.g. a chunked column)
// or __arrow_c_array__ (one array with its schema). polars and pandas Series,
// pyarrow arrays and chunked arrays, DuckDB and nanoarrow results all do.
//
// The capsules' structs are moved out and read by the engine's reader
// (arrow/name_column.hpp), which copies the texts and releases every struct
// it took; the capsules are left holding released structs, so their
// destructors have nothing to do. GIL held throughout.
#pragma once

#include "common/optional_names.hpp"
#include "module/py_ref.hpp"

namespace lowlevel::py {

// Whether obj's type offers either capsule method.
bool exports_arrow(PyObject* obj);

// For a column that offers its data only through pyarrow's __arrow_array__
// protocol, on itself or on its `.array` (where pandas 2 keeps it for an
// Arrow-backed Series), the array that protocol returns; an empty PyRef when
// obj offers neither. Raises TypeError when the returned object exports no
// Arrow data.
PyRef arrow_array_of(PyObject* obj);

// Reads the column `obj` exports. Raises (and throws PythonError):
// TypeError for a column that is not of strings (naming its Arrow type), for
// capsules that are not what the interface prescribes, and, when nulls are
// not allowed, for a null (with the text a None gets); the UnicodeEncodeError
// a str with the same bad bytes would get for a value that is not UTF-8;
// ValueError for data that breaks the Arrow format, and for a reader (a
// stream source without a length) that an earlier call read rows from and
// that now has none left; OSError (MemoryError for ENOMEM) when the
// producer's stream fails.
OptionalNames import_arrow_names(PyObject* obj, bool allow_none);

}  // namespace lowlevel::py
