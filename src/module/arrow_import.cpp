#include "module/arrow_import.hpp"

#include <cerrno>
#include <string>

#include "arrow/name_column.hpp"
#include "module/call_frame.hpp"

namespace lowlevel::py {

namespace {

constexpr const char* kStreamMethod = "__arrow_c_stream__";
constexpr const char* kArrayMethod = "__arrow_c_array__";

bool type_has(PyObject* obj, const char* name) {
  // Looked up on the type, as the interpreter looks up special methods, so
  // an instance's __getattr__ is never run for it.
  PyRef attribute =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), name));
  if (!attribute) PyErr_Clear();
  return static_cast<bool>(attribute);
}

std::string type_name_of(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

[[noreturn]] void raise_bad_capsule(const char* method, const char* expected, PyObject* got) {
  const std::string message = std::string("expected ") + method + "() to return " + expected +
                              ", got '" + type_name_of(got) + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonError{};
}

template <class Struct>
Struct* capsule_pointer(PyObject* capsule, const char* name, const char* method,
                        const char* expected) {
  if (!PyCapsule_IsValid(capsule, name)) raise_bad_capsule(method, expected, capsule);
  auto* pointer = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (pointer == nullptr) throw PythonError{};
  return pointer;
}

// Raises the Python exception that stands for a reader failure.
[[noreturn]] void raise_read_error(const ArrowReadError& e) {
  switch (e.kind()) {
    case ArrowReadError::Kind::kUnsupportedType: PyErr_SetString(PyExc_TypeError, e.what()); break;
    case ArrowReadError::Kind::kNull:
      // The very text a None element gets in a list.
      PyErr_SetString(PyExc_TypeError, "expected a string, got 'NoneType'");
      break;
    case ArrowReadError::Kind::kInvalidUtf8: {
      // A str holding the same bytes is one whose bad bytes are lone
      // surrogates; asking for its UTF-8 raises exactly what such a str
      // raises in a list.
      const std::string& bytes = e.bytes();
      PyRef text = require_new(PyUnicode_DecodeUTF8(
          bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
      Py_ssize_t size = 0;
      if (PyUnicode_AsUTF8AndSize(text.get(), &size) != nullptr) {
        PyErr_SetString(PyExc_SystemError, "_lowlevel: invalid UTF-8 that decodes");
      }
      break;
    }
    case ArrowReadError::Kind::kInvalidData: {
      const std::string message = std::string("argument 'names': ") + e.what();
      PyErr_SetString(PyExc_ValueError, message.c_str());
      break;
    }
    case ArrowReadError::Kind::kStreamFailed:
      if (e.code() == ENOMEM) {
        PyErr_NoMemory();
      } else {
        PyRef args = require_new(Py_BuildValue("(is)", e.code(), e.what()));
        PyErr_SetObject(PyExc_OSError, args.get());
      }
      break;
  }
  throw PythonError{};
}

}  // namespace

bool exports_arrow(PyObject* obj) {
  return type_has(obj, kStreamMethod) || type_has(obj, kArrayMethod);
}

OptionalNames import_arrow_names(PyObject* obj, bool allow_none) {
  NameColumnOptions options;
  options.nulls_allowed = allow_none;
  OptionalNames names;
  try {
    if (type_has(obj, kStreamMethod)) {
      PyRef capsule = require_new(PyObject_CallMethod(obj, kStreamMethod, nullptr));
      auto* stream =
          capsule_pointer<ArrowArrayStream>(capsule.get(), "arrow_array_stream", kStreamMethod,
                                            "a PyCapsule named 'arrow_array_stream'");
      read_name_stream(stream, options, names);
      return names;
    }
    PyRef pair = require_new(PyObject_CallMethod(obj, kArrayMethod, nullptr));
    constexpr const char* kPair = "a tuple of PyCapsules named 'arrow_schema' and 'arrow_array'";
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
      raise_bad_capsule(kArrayMethod, kPair, pair.get());
    }
    PyObject* schema_capsule = PyTuple_GetItem(pair.get(), 0);
    PyObject* array_capsule = PyTuple_GetItem(pair.get(), 1);
    auto* schema =
        capsule_pointer<ArrowSchema>(schema_capsule, "arrow_schema", kArrayMethod, kPair);
    auto* array = capsule_pointer<ArrowArray>(array_capsule, "arrow_array", kArrayMethod, kPair);
    read_name_array(schema, array, options, names);
    return names;
  } catch (const ArrowReadError& e) {
    raise_read_error(e);
  }
}

}  // namespace lowlevel::py
