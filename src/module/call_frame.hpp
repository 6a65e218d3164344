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
//
// Native work runs through run_released() (or run_holding_gil() for work that
// keeps the GIL), which lets the signal handlers of the calling thread stop
// it: see there.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "module/py_ref.hpp"
#include "parallel/stop_token.hpp"

namespace lowlevel::py {

// Thrown after a Python exception has been set.
struct PythonError {};

// Turns a failed C-API call (NULL result) into PythonError.
inline PyObject* require(PyObject* result) {
  if (result == nullptr) throw PythonError{};
  return result;
}
inline PyRef require_new(PyObject* result) {
  return PyRef::steal(require(result));
}

// Releases the GIL for its lifetime. Declare every PyRef a body needs before
// the guard, so they are destroyed after the GIL is back.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // Take the GIL back for a moment, and give it up again, on the same thread.
  void reacquire() noexcept { PyEval_RestoreThread(state_); }
  void release_again() noexcept { state_ = PyEval_SaveThread(); }

 private:
  PyThreadState* state_;
};

namespace detail {

// The StopToken poll of one call: runs the calling thread's pending signal
// handlers (PyErr_CheckSignals) and keeps the exception of the first that
// raises. Handlers run only on the main thread, so on any other thread the
// first poll finds that out and no later one takes the GIL at all. Create
// and destroy it with the GIL held.
class SignalPoll {
 public:
  // For work that runs with the GIL released by `released`, or held (null).
  void attach(GilRelease* released) noexcept { released_ = released; }
  static bool poll(void* self) noexcept;
  bool raised() const noexcept { return static_cast<bool>(raised_); }
  // Sets the kept exception as the current one and throws PythonError.
  [[noreturn]] void raise();

 private:
  enum class Thread { kUnknown, kMain, kOther };
  GilRelease* released_ = nullptr;
  Thread thread_ = Thread::kUnknown;
  PyRef raised_;
};

}  // namespace detail

namespace detail {

// The body of run_released() and run_holding_gil().
template <bool kRelease, class Fn>
auto run_stoppable(Fn&& fn) -> decltype(fn()) {
  SignalPoll signals;
  std::optional<decltype(fn())> result;
  std::exception_ptr failure;
  {
    std::optional<GilRelease> unlocked;
    if constexpr (kRelease) {
      unlocked.emplace();
      signals.attach(&*unlocked);
    }
    StopToken token(&SignalPoll::poll, &signals);
    const StopScope scope(&token);
    try {
      result.emplace(fn());
    } catch (const CallStopped&) {
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A handler's exception wins over whatever the work came to after it was
  // raised: a finished result (the last poll came after the work's last
  // check) or a failure on the way out.
  if (signals.raised()) signals.raise();
  if (failure) std::rethrow_exception(failure);
  if (!result) signals.raise();
  return std::move(*result);
}

}  // namespace detail

// Runs fn() with the GIL released and returns its result. While it runs, the
// calling thread takes the GIL back about every StopToken::kPollInterval (at
// the engine's checks and while it waits on workers) to run pending signal
// handlers. A handler that raises stops the work: the workers end at their
// next slice, everything native is freed, and the handler's exception
// (KeyboardInterrupt for Ctrl-C) is raised instead of a result. A handler
// that returns lets the work go on; one that calls this module again runs
// that call to its end first.
template <class Fn>
auto run_released(Fn&& fn) -> decltype(fn()) {
  return detail::run_stoppable<true>(std::forward<Fn>(fn));
}

// The same for work that keeps the GIL: the checks run the handlers directly.
template <class Fn>
auto run_holding_gil(Fn&& fn) -> decltype(fn()) {
  return detail::run_stoppable<false>(std::forward<Fn>(fn));
}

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

// The internal-error exception class, made on first use by
// new_internal_error_type and kept for the life of the process: instances
// may outlive any module state. A borrowed reference, or NULL with an
// exception set. GIL held.
PyObject* internal_error_type() noexcept;

// Defined by each extension module: a new reference to the class its
// internal errors are raised as, or NULL with an exception set. _lowlevel
// creates it; the kernels module takes _lowlevel's, so that one `except`
// clause catches the failures of both.
PyObject* new_internal_error_type() noexcept;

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
