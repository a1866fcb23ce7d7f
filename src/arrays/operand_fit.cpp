#include "operand_fit.h"

#include <algorithm>
#include <array>

#include "array_views.h"
#include "numpy_types.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace tnx {
namespace {

// One operand against its part of a plan: the planned dimensions, or the
// plan's matrix for the CSR rows of a sparse operand.
void require_operand_fit(const OperandData &operand, std::span<const Index> planned,
                         std::array<Index, 2> as_matrix) {
    if (operand.matrix) require_fit(operand.what, as_matrix, operand.dims);
    else require_fit(operand.what, planned, operand.dims);
}

}  // namespace

OperandData sparse_operand(const CsrView &rows, bool left) {
    if (left) return {"matrix", {rows.nrows(), rows.ncols()}, true};
    return {"matrix", {rows.ncols(), rows.nrows()}, true};
}

void require_fit(const char *what, std::span<const Index> planned, std::span<const Index> data) {
    if (!std::ranges::equal(planned, data))
        raise(PyExc_ValueError, "malformed %s of shape %s: its data has shape %s", what,
              shape_text(planned).c_str(), shape_text(data).c_str());
}

void require_fit(const MatmulPlan &plan, const OperandData &left, const OperandData &right) {
    require_operand_fit(left, plan.left, {plan.m, plan.k});
    require_operand_fit(right, plan.right, {plan.k, plan.n});
}

pybind11::object data_shape(pybind11::handle array, const char *what) {
    // NumPy's own class reports its data's shape: its getter runs no code.
    if (is_exact_ndarray(array.ptr())) return get_attr(array, TNX_NAME("shape"));
    pybind11::object reported = get_attr(array, TNX_NAME("shape"));
    // Reading the claim may run code; the buffer is exported after it.
    const std::vector<Index> claimed = shape_from_object(reported.ptr());
    const ArrayBuffer data(array.ptr(), false);
    require_fit(what, claimed, data.shape());
    return shape_tuple(data.shape());
}

}  // namespace tnx
