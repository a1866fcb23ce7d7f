// Object arrays of expression cells, as every expression class keeps them:
// new arrays to fill, calls of one cell method over a whole array, numbers
// read from every cell, and the NumPy text of an array of cells.
#ifndef ARRAYEXPR_CELL_ARRAYS_H
#define ARRAYEXPR_CELL_ARRAYS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <span>

#include "arrays/array_views.h"

namespace arrayexpr::cells {

namespace py = pybind11;

// cls._keep_compact == 1 (an instance reads its class's switch).
bool keeps_compact(py::handle cls_or_self);

// self._is_compact of an expression array, read through the property (which
// checks the forms).
bool is_compact(py::handle self);

// _broadcast_shapes(shape): an int or a sequence of ints as a shape tuple.
py::object normalized_shape(py::handle shape);

// numpy.empty(shape, dtype="object"): every cell None.
py::object empty_objects(py::handle shape);

// The cells of a new C-contiguous object array, to be filled with
// ObjectArrayView::replace.
struct NewCells {
    tnx::ObjectArrayView view;
    explicit NewCells(py::handle array) : view(array.ptr(), true) {}
    std::span<PyObject *> cells() const { return view.span(); }
};

// Raises TypeError unless a cell is of the expected type, before the cell
// is used; nullptr: any object will do.
using CellCheck = void (*)(PyObject *cell);

// Calls cell.name() on every cell of `array` in C order, each checked
// first. Cells handled before a failure stay changed.
void for_each_cell(py::handle array, PyObject *name, CellCheck check);

// A new float64 array of the shape of `array` holding float(cell.name()) for
// every cell.
py::object cell_numbers(py::handle array, PyObject *name);

// The mark of the storage form after the shape in a text form: one space
// for a compact expression without parts, two for one part, three for more.
inline const char *form_tag(Py_ssize_t parts) {
    return parts == 0 ? " " : parts == 1 ? "  " : "   ";
}

// What the text form of an expression prints, and the mark of its form
// (form_tag): a compact expression is printed from the full copy
// self._to_full(), made after its parts (the list attribute `parts`) are
// counted; a full one from itself, without a mark.
struct Printed {
    py::object target;
    const char *tag;
};
Printed printed_form(py::handle self, bool compact, PyObject *parts);

// The text form of an expression array: "<" name " " str(shape) tag ">",
// a line break, and NumPy's text of the object array `cells` with each cell
// printed as " " + str(cell) (by a formatter of the qualified name
// name.__repr__.<locals>.<lambda>), its dtype annotation cut off at the last
// comma.
py::object text_form(const char *name, py::handle shape, const char *tag, py::handle cells);

}  // namespace arrayexpr::cells

#endif  // ARRAYEXPR_CELL_ARRAYS_H
