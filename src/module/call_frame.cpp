/*
 * Binds a call's arguments, polls for signals while native work runs, and turns whatever leaves a
 * function body into a Python exception. Failures travel as C++ throws up to
 * handle_current_exception, which returns null with the Python exception set. The signal poll does
 * not throw: it keeps the handler's exception and answers true to stop the work, and raise() sets
 * that exception again once the GIL is back.
 */
#include "module/call_frame.hpp"

#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/errors.hpp"

namespace lowlevel::py {

PyObject* internal_error_type() noexcept {
  static PyObject* type = nullptr;
  // A failed creation leaves type null, so the next call tries again instead of remembering the
  // failure.
  if (type == nullptr) type = new_internal_error_type();
  return type;
}

namespace {

void report_and_raise(const std::string& text, const char* file, unsigned line) noexcept {
  std::ostringstream report;
  report << "_lowlevel: internal error on thread " << std::this_thread::get_id();
  if (file != nullptr) report << " at " << file << ":" << line;
  report << ": " << text << "\n";
  const std::string message = report.str();
  // PySys_WriteStderr truncates long texts; write in pieces it accepts.
  for (std::size_t at = 0; at < message.size(); at += 900) {
    // Passed through %s so that a percent sign in the message is not read as a format.
    PySys_WriteStderr("%s", message.substr(at, 900).c_str());
  }
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the creation error is set instead
  PyErr_SetString(type, text.c_str());
}

}  // namespace

namespace detail {

namespace {

// 1 if this thread is the interpreter's main thread, the only one that runs
// signal handlers, 0 if not, -1 with an exception set. Asking runs Python
// code, and so may itself run a pending handler, whose exception is then the
// one set. GIL held.
int on_main_thread() noexcept {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return -1;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return -1;
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  // The all-ones value alone does not prove an error, so PyErr_Occurred decides.
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  return main_ident == PyThread_get_thread_ident() ? 1 : 0;
}

}  // namespace

bool SignalPoll::poll(void* self) noexcept {
  auto& signals = *static_cast<SignalPoll*>(self);
  if (signals.thread_ == Thread::kOther) return false;
  // Everything from here to release_again() needs the GIL, so failures set stop instead of
  // returning early, which would leave it held.
  if (signals.released_ != nullptr) signals.released_->reacquire();
  bool stop = false;
  if (signals.thread_ == Thread::kUnknown) {
    const int main = on_main_thread();
    if (main < 0) {
      // Taking the exception also clears it from the thread state, so none is pending while the
      // work unwinds.
      signals.raised_ = PyRef::steal(PyErr_GetRaisedException());
      stop = true;
    }
    // A result of -1 also becomes kMain, but stop is already set, so the signal check below is
    // skipped.
    signals.thread_ = main == 0 ? Thread::kOther : Thread::kMain;
  }
  if (!stop && signals.thread_ == Thread::kMain && PyErr_CheckSignals() != 0) {
    signals.raised_ = PyRef::steal(PyErr_GetRaisedException());
    stop = true;
  }
  if (signals.released_ != nullptr) signals.released_->release_again();
  return stop;
}

void SignalPoll::raise() {
  if (raised_) {
    // PyErr_SetRaisedException steals the reference, hence release().
    PyErr_SetRaisedException(raised_.release());
  } else {
    // Reached when run_stoppable ends with no result, no failure and no kept exception.
    PyErr_SetString(PyExc_SystemError, "_lowlevel: call stopped without an exception");
  }
  throw PythonError{};
}

PyObject* handle_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type; this needs an
    // enclosing catch block. std::bad_alloc has to come before its base std::exception, or it
    // would be reported as an internal error.
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "_lowlevel: failure reported without an exception");
    }
  } catch (const InternalError& e) {
    report_and_raise(e.what(), e.where().file_name(), static_cast<unsigned>(e.where().line()));
  } catch (const ArgumentError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // std::length_error (a size that cannot be represented), std::system_error
    // and the like: native faults, not the caller's.
    report_and_raise(e.what(), nullptr, 0);
  } catch (...) {
    report_and_raise("unknown native failure", nullptr, 0);
  }
  return nullptr;
}

}  // namespace detail

// Expects one slot in `out` per parameter, all null on entry, since a null slot 0 is how a missing
// argument is recognised. With params {"a", "b"}, the call f(x, b=3) puts x in slot 0 and 3 in
// slot 1.
void bind_arguments(const char* function, std::span<const char* const> params, PyObject* args,
                    PyObject* kwargs, std::span<PyObject*> out) {
  const Py_ssize_t positional = args != nullptr ? PyTuple_Size(args) : 0;
  if (positional < 0) throw PythonError{};
  if (positional > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes 1 positional arguments but %zd were given", function,
                 positional);
    throw PythonError{};
  }
  if (positional == 1) out[0] = PyTuple_GetItem(args, 0);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // params.size() stands for no match; a key that is not a string keeps it and is refused
      // below.
      std::size_t slot = params.size();
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, params[i]) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == params.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function,
                     key);
        throw PythonError{};
      }
      if (slot == 0 && positional == 1) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     params[0]);
        throw PythonError{};
      }
      out[slot] = value;
    }
  }
  // Tested after the keywords, because the first parameter may arrive by name. An explicit None is
  // not null and counts as given.
  if (out[0] == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", function,
                 params[0]);
    throw PythonError{};
  }
}

}  // namespace lowlevel::py
