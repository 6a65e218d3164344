// Conversion of Python arguments into plain native values (the range checks
// that follow it are the engine's, pipeline/config.hpp).
//
// Every converter runs with the GIL held and either returns a native value
// that refers to no Python object, or sets a Python exception and throws
// PythonError. A TypeError raised while converting is re-raised as
// "argument '<param>': <message>" keeping the original cause; any other
// exception (OverflowError, UnicodeEncodeError, errors from user code)
// passes through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/optional_names.hpp"
#include "module/py_ref.hpp"
#include "prepare/prepared_names.hpp"  // AliasMapping, filled in the dict's own order

namespace lowlevel::py {

std::string convert_str(PyObject* obj, const char* param);
OptionalNames convert_names(PyObject* obj, const char* param, bool allow_none);
float convert_float32(PyObject* obj, const char* param);
std::uint64_t convert_u64(PyObject* obj, const char* param);
std::optional<std::uint64_t> convert_optional_u64(PyObject* obj, const char* param);
std::optional<AliasMapping> convert_aliases(PyObject* obj, const char* param);
bool convert_bool(PyObject* obj, const char* param);

// The converted value of an optional argument, or `fallback` when it was
// not given (obj is nullptr).
inline std::uint64_t u64_or(PyObject* obj, const char* param, std::uint64_t fallback) {
  return obj == nullptr ? fallback : convert_u64(obj, param);
}
inline float float32_or(PyObject* obj, const char* param, float fallback) {
  return obj == nullptr ? fallback : convert_float32(obj, param);
}

// Raises ValueError(message).
[[noreturn]] void raise_value_error(const char* message);

}  // namespace lowlevel::py
