#include "module/arrow_import.hpp"

#include <cerrno>
#include <string>
#include <vector>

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

// The one-shot streams (readers) this process has read rows from, as weak
// references, so that passing one again is told apart from passing an empty
// one: its second stream holds nothing, just as an empty reader's does. Only
// objects without a length are kept, since a column or table that has one
// exports a fresh stream each time. Identity is what matters, never the
// objects' own __eq__, so entries are compared by referent. Process-wide and
// never freed; entries whose reader is gone are dropped as the list is
// walked, so it holds about as many entries as live readers. GIL held.
class ReadStreams {
 public:
  static ReadStreams& instance() {
    static auto* streams = new ReadStreams();  // outlives the interpreter's teardown
    return *streams;
  }

  // Whether obj is a reader that an earlier call read rows from.
  bool contains(PyObject* obj) {
    bool found = false;
    std::erase_if(refs_, [&](const PyRef& ref) {
      // Calling a weak reference gives its referent, or None once it is gone.
      PyRef referent = PyRef::steal(PyObject_CallNoArgs(ref.get()));
      if (!referent) PyErr_Clear();
      found = found || referent.get() == obj;
      return referent.get() == Py_None;
    });
    return found;
  }

  // Notes obj as read, when it is a reader that weak references can follow.
  void add(PyObject* obj) {
    if (type_has(obj, "__len__") || contains(obj)) return;
    PyRef ref = PyRef::steal(PyWeakref_NewRef(obj, nullptr));
    if (!ref) {
      PyErr_Clear();  // a type without weak references is not tracked
      return;
    }
    refs_.push_back(std::move(ref));
  }

 private:
  std::vector<PyRef> refs_;
};

[[noreturn]] void raise_stream_read_before() {
  PyErr_SetString(PyExc_ValueError,
                  "argument 'names': this Arrow stream was already read by an earlier call and "
                  "has nothing left; a reader can be read only once, so read it into a table "
                  "first (for example with read_all()) to use its data again");
  throw PythonError{};
}

}  // namespace

bool exports_arrow(PyObject* obj) {
  return type_has(obj, kStreamMethod) || type_has(obj, kArrayMethod);
}

PyRef arrow_array_of(PyObject* obj) {
  constexpr const char* kProtocol = "__arrow_array__";
  PyRef owner = PyRef::borrow(obj);
  if (!type_has(obj, kProtocol)) {
    // pandas keeps the protocol on the array behind a Series or an Index.
    if (!type_has(obj, "array")) return {};
    owner = PyRef::steal(PyObject_GetAttrString(obj, "array"));
    if (!owner) {
      PyErr_Clear();
      return {};
    }
    if (!type_has(owner.get(), kProtocol)) return {};
  }
  PyRef array = require_new(PyObject_CallMethod(owner.get(), kProtocol, nullptr));
  if (!exports_arrow(array.get())) {
    raise_bad_capsule(kProtocol,
                      "an object exporting Arrow data through __arrow_c_stream__ "
                      "or __arrow_c_array__",
                      array.get());
  }
  return array;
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
      ReadStreams& read_before = ReadStreams::instance();
      read_name_stream(stream, options, names);
      if (names.size() == 0 && read_before.contains(obj)) raise_stream_read_before();
      if (names.size() != 0) read_before.add(obj);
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
