#include "module/convert.hpp"

#include <algorithm>
#include <string_view>

#include "common/errors.hpp"
#include "module/arrow_import.hpp"
#include "module/call_frame.hpp"

namespace lowlevel::py {

namespace {

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return "?";
}

[[noreturn]] void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonError{};
}

[[noreturn]] void raise_expected(const char* kind, PyObject* obj) {
  raise_type_error(std::string("expected ") + kind + ", got '" + type_name(obj) + "'");
}

// Re-raises a pending TypeError as "argument '<param>': <message>" with the
// original cause; leaves any other pending exception alone.
void prefix_type_error(const char* param) {
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  if (!raised) return;
  if (!PyErr_GivenExceptionMatches(raised.get(), PyExc_TypeError)) {
    PyErr_SetRaisedException(raised.release());
    return;
  }
  PyRef text = PyRef::steal(PyObject_Str(raised.get()));
  if (!text) {
    PyErr_SetRaisedException(raised.release());
    return;
  }
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  if (!message) return;
  PyRef replacement =
      PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replacement) return;
  PyException_SetCause(replacement.get(), PyException_GetCause(raised.get()));
  PyErr_SetRaisedException(replacement.release());
}

// Runs one conversion; a PythonError leaving it gets its TypeError prefixed.
template <class Fn>
auto with_param(const char* param, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const PythonError&) {
    prefix_type_error(param);
    throw;
  }
}

std::string_view utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) throw PythonError{};
  return std::string_view(text, static_cast<std::size_t>(size));
}

// Walks a list-like argument with the interpreter's iteration protocol, after
// the checks that keep a str or a one-shot iterator from passing as a list.
template <class OnItem>
void for_each_item(PyObject* obj, OnItem&& on_item) {
  if (PyUnicode_Check(obj)) {
    raise_type_error("a str cannot be extracted to a list of strings; pass a list of str");
  }
  if (!PySequence_Check(obj)) raise_expected("a sequence of strings", obj);
  PyRef iter = require_new(PyObject_GetIter(obj));
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PythonError{};
      return;
    }
    on_item(item.get());
  }
}

// How many entries to reserve room for. A list or tuple knows its size; any
// other sequence's __len__ is user code that may lie, and a huge answer must
// not turn a short input into a failed reservation, so it only counts up to a
// bound beyond which growing as we go costs little.
Py_ssize_t length_hint(PyObject* obj) {
  constexpr Py_ssize_t kUntrustedHintMax = Py_ssize_t{1} << 16;
  const Py_ssize_t n = PyList_CheckExact(obj)    ? PyList_Size(obj)
                       : PyTuple_CheckExact(obj) ? PyTuple_Size(obj)
                                                 : PyObject_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return n;
  return std::min(n, kUntrustedHintMax);
}

// Whether `item` is one of the missing-value markers that pandas and NumPy
// put in a column of strings: a float NaN (NumPy's float64 is a float), or
// pandas' NA or NaT, matched by their type's name and module so that pandas
// need not be imported. Only asked for items that are neither str nor None.
bool is_missing_marker(PyObject* item) {
  if (PyFloat_Check(item)) return std::isnan(PyFloat_AsDouble(item));
  const std::string name = type_name(item);
  if (name != "NAType" && name != "NaTType") return false;
  PyRef module = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  // The types' module moved between pandas versions (pandas._libs.missing,
  // pandas.api.typing); it is pandas' in every one.
  const std::string_view module_name = utf8_of(module.get());
  return module_name == "pandas" || module_name.starts_with("pandas.");
}

std::vector<std::string> convert_string_list(PyObject* obj) {
  std::vector<std::string> out;
  for_each_item(obj, [&](PyObject* item) {
    if (!PyUnicode_Check(item)) raise_expected("a string", item);
    out.emplace_back(utf8_of(item));
  });
  return out;
}

}  // namespace

std::string convert_str(PyObject* obj, const char* param) {
  return with_param(param, [&] {
    if (!PyUnicode_Check(obj)) raise_expected("a string", obj);
    return std::string(utf8_of(obj));
  });
}

OptionalNames convert_names(PyObject* obj, const char* param, bool allow_none) {
  return with_param(param, [&] {
    // Lists and tuples, the usual case, never pay for the lookups; a column
    // that exports Arrow data is read from its buffers, not element by
    // element.
    if (!PyList_CheckExact(obj) && !PyTuple_CheckExact(obj) && !PyUnicode_Check(obj)) {
      if (exports_arrow(obj)) return import_arrow_names(obj, allow_none);
      if (PyRef array = arrow_array_of(obj)) return import_arrow_names(array.get(), allow_none);
    }
    // A list or tuple holds exactly what its caller put there, so anything but
    // a str or None in it is a mistake to report. Any other sequence is
    // taken as a column, where pandas and NumPy write a missing value as NaN,
    // NA or NaT: those count as None.
    const bool markers_missing = !PyList_Check(obj) && !PyTuple_Check(obj);
    OptionalNames names;
    if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
      const auto n = static_cast<std::size_t>(length_hint(obj));
      // Room for the texts too: names are short, 32 bytes each is a fair guess.
      names.texts.reserve(n, n * 32);
      names.present.reserve(n);
    }
    for_each_item(obj, [&](PyObject* item) {
      if (PyUnicode_Check(item)) {
        names.push_back(utf8_of(item));
        return;
      }
      const bool missing = item == Py_None || (markers_missing && is_missing_marker(item));
      if (missing && allow_none) {
        names.push_absent();
      } else {
        // A missing marker where None is refused gets None's text, as a null
        // of an Arrow column does.
        raise_expected(allow_none ? "a string or None" : "a string", missing ? Py_None : item);
      }
    });
    return names;
  });
}

float convert_float32(PyObject* obj, const char* param) {
  return with_param(param, [&] {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    // Round to nearest single precision; out-of-range values become +-inf.
    return static_cast<float>(value);
  });
}

std::uint64_t convert_u64(PyObject* obj, const char* param) {
  return with_param(param, [&] {
    PyRef index;
    if (!PyLong_Check(obj)) {
      index = require_new(PyNumber_Index(obj));
      obj = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return static_cast<std::uint64_t>(value);
  });
}

std::optional<std::uint64_t> convert_optional_u64(PyObject* obj, const char* param) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return convert_u64(obj, param);
}

std::optional<AliasMapping> convert_aliases(PyObject* obj, const char* param) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return with_param(param, [&] {
    if (!PyDict_Check(obj)) raise_expected("a dict", obj);
    AliasMapping mapping;
    // dict.items(obj) walks the dict's own storage even for a subclass that
    // overrides items(), and its iterator notices a dict that a variant
    // sequence's iteration mutates behind our back.
    PyRef view = require_new(
        PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyDict_Type), "items", "O", obj));
    PyRef iter = require_new(PyObject_GetIter(view.get()));
    for (;;) {
      PyRef entry = PyRef::steal(PyIter_Next(iter.get()));
      if (!entry) {
        if (!PyErr_Occurred()) break;
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
          PyRef raised = PyRef::steal(PyErr_GetRaisedException());
          PyRef text = PyRef::steal(PyObject_Str(raised.get()));
          std::string message = "dictionary changed during iteration";
          if (text) {
            message = std::string(utf8_of(text.get()));
          } else {
            PyErr_Clear();
          }
          throw InternalError(message);
        }
        throw PythonError{};
      }
      PyObject* key = PyTuple_GetItem(entry.get(), 0);
      PyObject* value = PyTuple_GetItem(entry.get(), 1);
      if (key == nullptr || value == nullptr) throw PythonError{};
      if (!PyUnicode_Check(key)) raise_expected("a string key", key);
      std::string canonical(utf8_of(key));
      mapping.emplace_back(std::move(canonical), convert_string_list(value));
    }
    return mapping;
  });
}

bool convert_bool(PyObject* obj, const char* param) {
  return with_param(param, [&] {
    if (PyBool_Check(obj)) return obj == Py_True;
    // NumPy's bool scalar is not a bool subclass; accept it by its type's
    // identity rather than by truthiness, which every object has.
    PyTypeObject* type = Py_TYPE(obj);
    PyRef name = require_new(PyType_GetName(type));
    PyRef module =
        require_new(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    const bool numpy_bool = PyUnicode_Check(module.get()) &&
                            PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                            (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                             PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
    if (!numpy_bool) raise_expected("a bool", obj);
    PyRef result = require_new(PyObject_CallMethod(obj, "__bool__", nullptr));
    if (!PyBool_Check(result.get())) raise_expected("__bool__ to return a bool", result.get());
    return result.get() == Py_True;
  });
}

void raise_value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw PythonError{};
}

}  // namespace lowlevel::py
