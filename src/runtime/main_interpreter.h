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
// 3.12 and later also read the refusal from the module definition, but only
// in an isolated sub-interpreter; and 3.13 runs every entry point in the
// main interpreter, so the module body refuses too (pybind11 raises a
// standard exception from the body as ImportError with its text).
#ifndef TNX_MAIN_INTERPRETER_H
#define TNX_MAIN_INTERPRETER_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "native_function.h"

namespace tnx {

inline bool in_main_interpreter() {
    return PyInterpreterState_Get() == PyInterpreterState_Main();
}

// The message of a refused sub-interpreter (the wording is Python's own for
// such modules).
inline std::string subinterpreter_refusal(const char *module_name) {
    return std::string("module ") + module_name + " does not support loading in subinterpreters";
}

// True, with ImportError set, when the calling interpreter is not the main
// one.
inline bool refuse_subinterpreter(const char *module_name) {
    if (in_main_interpreter()) return false;
    PyErr_SetString(PyExc_ImportError, subinterpreter_refusal(module_name).c_str());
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
    static void tnx_module_body_##name(::pybind11::module_ &);                            \
    PYBIND11_PLUGIN_DECL(pybind11_##name)                                                 \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                \
        if (::tnx::refuse_subinterpreter("tarnexpy." #name)) return nullptr;              \
        return PyInit_pybind11_##name();                                                  \
    }                                                                                     \
    PYBIND11_MODULE(pybind11_##name, variable,                                            \
                    ::pybind11::multiple_interpreters::not_supported()) {                 \
        if (!::tnx::in_main_interpreter())                                                \
            throw std::runtime_error(::tnx::subinterpreter_refusal("tarnexpy." #name));   \
        tnx_module_body_##name(variable);                                                 \
    }                                                                                     \
    static void tnx_module_body_##name(::pybind11::module_ &variable)

#endif  // TNX_MAIN_INTERPRETER_H
