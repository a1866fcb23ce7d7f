// Modules defined with pybind11 that load into the main interpreter only.
//
// Their state lives in the process (function-local statics, the engine
// library), and pybind11 sets up its own per-interpreter state in the
// module's entry point, before any code of the module runs: in a
// sub-interpreter of Python 3.11 that set-up waits for a GIL the import
// already holds, and the process hangs. The entry point made here refuses a
// sub-interpreter with ImportError before pybind11 runs, then hands over to
// pybind11's entry point; Python 3.12 and later also read the refusal from
// the module definition.
//
//     TNX_PYBIND11_MODULE(_toolbox, m) { ... }   // as PYBIND11_MODULE
#ifndef TNX_MAIN_INTERPRETER_H
#define TNX_MAIN_INTERPRETER_H

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tnx {

// True, with ImportError set, when the calling interpreter is not the main
// one (the wording is Python's own for such modules).
inline bool refuse_subinterpreter(const char *module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters",
                 module_name);
    return true;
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
