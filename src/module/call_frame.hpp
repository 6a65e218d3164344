// The call frame every module function runs in: argument binding, the one
// place where C++ failures become Python exceptions, and the GIL guard.
//
// Inside a function body two exception types carry failures:
//   PythonError   - a Python exception is already set (conversion, validation,
//                   object creation); the frame just returns NULL.
//   InternalError - a broken engine invariant or a failed pool build; the frame
//                   writes a report to stderr and raises the module's
//                   internal-error exception (a BaseException subclass).
// std::bad_alloc becomes MemoryError. Nothing else escapes to the interpreter.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "module/py_ref.hpp"

namespace lowlevel::py {

// Thrown after a Python exception has been set.
struct PythonError {};

// Turns a failed C-API call (NULL result) into PythonError.
inline PyObject* require(PyObject* result) {
  if (result == nullptr) throw PythonError{};
  return result;
}
inline PyRef require_new(PyObject* result) { return PyRef::steal(require(result)); }

// Releases the GIL for its lifetime. Declare every PyRef a body needs before
// the guard, so they are destroyed after the GIL is back.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// The arguments of one call bound to a function's parameters: slot 0 is the
// first (positional-or-keyword) parameter, the others the keyword-only ones
// in signature order. Unset slots are NULL (borrowed references).
template <std::size_t N>
struct BoundArgs {
  std::array<PyObject*, N> values{};
  PyObject* operator[](std::size_t i) const { return values[i]; }
};

// Binds (args, kwargs) to `params` or raises the interpreter-style TypeError.
void bind_arguments(const char* function, std::span<const char* const> params, PyObject* args,
                    PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
BoundArgs<N> bind(const char* function, const std::array<const char*, N>& params, PyObject* args,
                  PyObject* kwargs) {
  BoundArgs<N> bound;
  bind_arguments(function, params, args, kwargs, bound.values);
  return bound;
}

// Runs `body` and maps its outcome to a new reference or NULL with an
// exception set.
template <class Body>
PyObject* call_frame(Body&& body) noexcept;

// The internal-error exception class, created on first use.
PyObject* internal_error_type() noexcept;

namespace detail {
PyObject* handle_current_exception() noexcept;
}

template <class Body>
PyObject* call_frame(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    return detail::handle_current_exception();
  }
}

}  // namespace lowlevel::py
