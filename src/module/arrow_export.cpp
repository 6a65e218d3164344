/*
 * Builds the stream struct on the heap and passes it to a Python capsule, whose destructor from
 * then on frees the struct and whatever it still holds.
 */
#include "module/arrow_export.hpp"

#include <memory>
#include <utility>

#include "module/call_frame.hpp"

namespace lowlevel::py {

namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

void delete_stream(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  // A consumer that moved the stream out leaves release null, so only the struct is left to free.
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

}  // namespace

PyRef arrow_stream_capsule(std::vector<ExportColumn> columns, std::size_t rows) {
  auto stream = std::make_unique<ArrowArrayStream>();
  export_table(std::move(columns), rows, stream.get());
  PyRef capsule = PyRef::steal(PyCapsule_New(stream.get(), kStreamCapsule, delete_stream));
  if (!capsule) {
    // The unique_ptr would free the struct alone, not the exported columns behind it.
    stream->release(stream.get());
    throw PythonError{};
  }
  stream.release();
  return capsule;
}

}  // namespace lowlevel::py
