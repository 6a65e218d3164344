/*
 * Builds a module from its definition and function table and keeps it for later imports.
 * create_module_once claims the home for the calling interpreter, then returns the stored module
 * or makes a new one. The helpers signal failure by throwing, and the catch-all turns that into an
 * error result for the importer.
 */
#include "module/module_home.hpp"

#include <string>

#include "module/call_frame.hpp"

namespace lowlevel::py {

namespace {

void add_functions(PyObject* module, std::span<PyMethodDef> functions) {
  PyRef module_name = require_new(PyModule_GetNameObject(module));
  PyRef all = require_new(PyList_New(0));
  for (PyMethodDef& def : functions) {
    PyRef function = require_new(PyCFunction_NewEx(&def, module, module_name.get()));
    PyRef name = require_new(PyObject_GetAttrString(function.get(), "__name__"));
    if (PyList_Append(all.get(), name.get()) != 0) throw PythonError{};
    if (PyObject_SetAttr(module, name.get(), function.get()) != 0) throw PythonError{};
  }
  if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw PythonError{};
}

}  // namespace

PyObject* lowlevel_internal_error_type() noexcept {
  PyRef lowlevel = PyRef::steal(PyImport_ImportModule("_lowlevel"));
  if (!lowlevel) return nullptr;
  return PyObject_GetAttrString(lowlevel.get(), "InternalError");
}

PyObject* create_module_once(ModuleHome& home, PyModuleDef& def, std::span<PyMethodDef> functions,
                             void (*finish)(PyObject* module)) noexcept {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  // A home holding -1 is claimed. Otherwise the exchange fails and loads the stored ID into
  // expected: stored 0 with id 0 continues, stored 0 with id 1 is refused.
  if (!home.interpreter.compare_exchange_strong(expected, id) && expected != id) {
    const std::string message =
        std::string(def.m_name) +
        " does not support subinterpreters: it is bound to the interpreter that first "
        "imported it";
    PyErr_SetString(PyExc_ImportError, message.c_str());
    return nullptr;
  }
  if (home.module != nullptr) return Py_NewRef(home.module);
  try {
    PyRef module = require_new(PyModule_Create(&def));
    add_functions(module.get(), functions);
    if (finish != nullptr) finish(module.get());
    // Stored only after every step that can throw, so a failed import leaves no half-built module
    // behind and the next attempt starts afresh.
    home.module = Py_NewRef(module.get());
    return module.release();
  } catch (...) {
    return detail::handle_current_exception();
  }
}

}  // namespace lowlevel::py
