/*
 * Turns a sum's axis argument into one entry per axis through _axis_to_axeslist, and reports an
 * axis that this call refuses with IndexError as a TarnexError raised in the context of that
 * IndexError.
 */
#include "sum_axes.h"

#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "runtime/raise_errors.h"
#include "array_views.h"

namespace py = pybind11;

namespace tnx {

std::vector<Index> sum_axes(py::handle axis, py::handle ndim) {
    try {
        py::object axes = call(TNX_GLOBAL("_axis_to_axeslist"), axis, ndim);
        return index_list_from_object(axes.ptr());
    } catch (py::error_already_set &e) {
        // Only IndexError is rewritten; every other error passes through unchanged.
        if (!e.matches(PyExc_IndexError)) throw;
        raise_in_context(e, [&] {
            py::object text = own(PyObject_Format(axis.ptr(), nullptr));
            throw_tarnex_error(py::int_(-1), own(PyUnicode_FromFormat(
                                                 "Invalid axis specifications: %U", text.ptr())));
        });
    }
}

}  // namespace tnx
