// Item assignment of the expression arrays (MLinExpr, MQuadExpr): the walk
// over a class's table of value kinds, the fallback that assigns any other
// value as numbers, and the selection of the cells an index names.
#ifndef ARRAYEXPR_ITEM_ASSIGN_H
#define ARRAYEXPR_ITEM_ASSIGN_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <span>

#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "cell_arrays.h"
#include "operands.h"

namespace arrayexpr::item_assign {

namespace py = pybind11;

using Assign = void (*)(py::handle self, py::handle obj, py::handle value);

struct Rule {
    operand::Kinds kinds;
    Assign assign;
};

// self[obj] = value (a member body's work): self is converted to the full
// form in place, then the first rule whose kinds `value` matches assigns
// it (an array as its data: operand::first_match). Any other value is assigned as numbers, numpy.asarray(value,
// dtype=float64), by `numbers`; a value that does not convert is refused
// with ValueError "Cannot assign <type> to <class_name>", raised in the
// context of the conversion's error (interrupts and exits pass through).
py::object setitem(std::span<const Rule> rules, Assign numbers, const char *class_name,
                   py::handle self, py::handle obj, py::handle value);

// self.<Name>(obj, value) for an array of the class's own kind; a compact
// value is read through a full copy, so it keeps its own form.
template <const char *Name>
void assign_full(py::handle self, py::handle obj, py::handle value) {
    static PyObject *const name = tnx::intern_name(Name);
    py::object full = tnx::hold(value.ptr());
    if (cells::is_compact(value)) {
        full = tnx::call_method(value, TNX_NAME("copy"));
        tnx::call_method(full, TNX_NAME("_convert_to_full"));
    }
    tnx::call_method(self, name, obj, full);
}

// cells[obj] as an array: the bare cell that a one-element index gives is
// held in a 0-d array, so every index (one with `...` in it too) selects
// alike. The array holds the cell objects of `cells` themselves, whether
// NumPy made a view or a new array.
py::object select_cells(py::handle cells, py::handle obj);

}  // namespace arrayexpr::item_assign

#endif  // ARRAYEXPR_ITEM_ASSIGN_H
