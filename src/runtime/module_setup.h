// What the start-up of every system module does alike: its definition for
// multi-phase initialisation, its module functions bound in its namespace,
// and the scalar expression types whose fields it reads.
#ifndef TNX_MODULE_SETUP_H
#define TNX_MODULE_SETUP_H

#include <Python.h>

#include "main_interpreter.h"
#include "native_function.h"

namespace tnx {

// The definition of a module made in phases (PEP 489). It keeps no state in
// the module object (m_size 0): what a module keeps lives in the process.
inline PyModuleDef phased_module_def(const char *name, const char *doc,
                                     PyModuleDef_Slot *slots) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots,
                       nullptr, nullptr, nullptr};
}

// The slots of a module whose whole start-up is Body(module), run in the
// main interpreter only (exec_in_main_interpreter).
template <void (*Body)(PyObject *module)>
inline PyModuleDef_Slot exec_only_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_in_main_interpreter<Body>)},
    {0, nullptr},
};

// The module function `def` made (make_function) and bound in the module
// namespace `ns` under its name. Throws error_already_set.
void add_function(PyObject *ns, const FuncDef &def, const char *module_name);

// LinExpr and QuadExpr of tarnexpy._nucleus, LinExpr read first, each
// checked by sized_type against the layout this build reads
// (nucleus_layout.h). Throws error_already_set.
struct ExprTypes {
    pybind11::object linexpr;
    pybind11::object quadexpr;
};
ExprTypes import_expr_types();

}  // namespace tnx

#endif  // TNX_MODULE_SETUP_H
