// Native modules that load into the main interpreter only.
//
// Their state lives in the process (function-local statics, the engine
// library), and pybind11 cannot run in a sub-interpreter of Python 3.11: it
// waits forever for a GIL the thread already holds, both when it sets up its
// per-interpreter state in a module's entry point and whenever a Python
// error it holds is released. A module therefore refuses a sub-interpreter
// with ImportError before any of that runs.
//
// TNX_PYBIND11_MODULE(name, m) { ... } is PYBIND11_MODULE with that refusal
// in an entry point of its own, which then hands over to pybind11's (named
// PyInit_pybind11_<name>; the module takes its own name from the name it is
// imported under, as for every module that defines itself in phases). Python
// 3.12 and later also read the refusal from the module definition.
#ifndef TNX_MAIN_INTERPRETER_H
#define TNX_MAIN_INTERPRETER_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include "native_function.h"

namespace tnx {

// True, with ImportError set, when the calling interpreter is not the main
// one (the wording is Python's own for such modules).
inline bool refuse_subinterpreter(const char *module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters",
                 module_name);
    return true;
}

// The execution slot of a module whose body is `Body(module)` (which throws
// on failure): the body runs in the main interpreter only.
template <void (*Body)(PyObject *module)>
int exec_in_main_interpreter(PyObject *module) {
    const char *name = PyModule_GetName(module);
    if (!name || refuse_subinterpreter(name)) return -1;
    PyObject *done = guarded([module]() -> PyObject * {
        Body(module);
        Py_RETURN_NONE;
    });
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

}  // namespace tnx

#define TNX_PYBIND11_MODULE(name, variable)                                               \
    PYBIND11_PLUGIN_DECL(pybind11_##name)                                                 \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                \
        if (::tnx::refuse_subinterpreter("tarnexpy." #name)) return nullptr;              \
        return PyInit_pybind11_##name();                                                  \
    }                                                                                     \
    PYBIND11_MODULE(pybind11_##name, variable,                                            \
                    ::pybind11::multiple_interpreters::not_supported())

#endif  // TNX_MAIN_INTERPRETER_H
