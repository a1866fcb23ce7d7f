// Parts of the module tarnexpy._toolbox; module.cpp assembles them.
#ifndef TNX_TOOLBOX_H
#define TNX_TOOLBOX_H

#include <pybind11/pybind11.h>

#include <utility>

#include "runtime/stack_guard.h"

namespace toolbox {

// Every function of the module is defined through this: its callbacks and
// its operands' attributes run Python code that may call it again.
template <class Func, class... Extra>
void def_guarded(pybind11::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    m.def(name, std::forward<Func>(f), pybind11::call_guard<tnx::EntryCallGuard>(), extra...);
}

void register_values(pybind11::module_ &m);   // _isscalar, _isstr, text
void register_shapes(pybind11::module_ &m);   // shape and axis rules
void register_refs(pybind11::module_ &m);     // _all_refs_match
void register_matmul(pybind11::module_ &m);   // the product kernels

// The engine pointer of a model or environment handle of _nucleus; NULL
// with an exception set for anything else.
void *handle_ptr(PyObject *handle) noexcept;

}  // namespace toolbox

#endif  // TNX_TOOLBOX_H
