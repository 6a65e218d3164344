// The creation of an extension module of this package, shared by _lowlevel
// and _lowlevel_kernels.
//
// A module is made once, for the first interpreter that imports it: its
// state (the internal-error class, the pools) is process-wide, so another
// interpreter gets ImportError rather than a second, half-shared copy. The
// module's functions come from its table and are listed in __all__ in table
// order; `finish` then adds whatever else the module holds.
//
// Runs with the GIL held, from the module's init function.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "module/py_ref.hpp"

namespace lowlevel::py {

// Where a module lives once made: the interpreter it belongs to and the
// module itself, kept for the life of the process.
struct ModuleHome {
  std::atomic<std::int64_t> interpreter{-1};
  PyObject* module = nullptr;
};

// A new reference to _lowlevel's internal-error class, or NULL with an
// exception set: the class the companion modules (_lowlevel_kernels,
// _lowlevel_match) raise too, so that one `except` clause catches the
// failures of all of them.
PyObject* lowlevel_internal_error_type() noexcept;

// A new reference to the module of `def`, made on the first call; nullptr
// with an exception set on failure.
PyObject* create_module_once(ModuleHome& home, PyModuleDef& def, std::span<PyMethodDef> functions,
                             void (*finish)(PyObject* module) = nullptr) noexcept;

}  // namespace lowlevel::py
