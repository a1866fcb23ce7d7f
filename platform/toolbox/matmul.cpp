// Matrix products of object arrays whose cells combine through callbacks:
// each term is f_multiply(left cell, right cell), each result cell
// f_sum(list of its terms), also for an empty list.
#include <string>
#include <tuple>
#include <utility>

#include "arrays/sparse_operand.h"
#include "arrays/sparse_views.h"
#include "runtime/native_function.h"
#include "kernels/sparse_kernels.h"
#include "object_buffer.h"
#include "runtime/pyref.h"
#include "toolbox.h"

namespace py = pybind11;

namespace toolbox {

namespace {

constexpr std::int64_t kItemSize = sizeof(PyObject *);

// Byte strides of the product's two core dimensions within one operand:
// rows (m of the left, k of the right) and columns (k of the left, n of the
// right). A 1-d operand has a single row (left) or column (right).
struct CoreStrides {
    std::int64_t row = 0, col = 0;
};

struct Operand {
    ObjectBuffer cells;
    CoreStrides core;
    std::vector<std::int64_t> batch;  // offset of each stacked block
};

void acquire_operand(Operand &operand, py::handle obj, const char *name) {
    if (operand.cells.acquire(obj.ptr(), false)) return;
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || PyObject_CheckBuffer(obj.ptr()))
        throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be a NumPy array of objects, got " +
                         Py_TYPE(obj.ptr())->tp_name);
}

void lay_out(Operand &operand, const MatmulPlan &plan, bool is_left) {
    const Strides &strides = operand.cells.strides();
    const std::size_t ndim = strides.size();
    const bool vector = is_left ? plan.left_vector : plan.right_vector;
    if (vector) {
        (is_left ? operand.core.col : operand.core.row) = strides[0];
    } else {
        operand.core.row = strides[ndim - 2];
        operand.core.col = strides[ndim - 1];
    }
    const Shape &own_batch = is_left ? plan.left_batch : plan.right_batch;
    operand.batch = batch_offsets(plan.batch, own_batch,
                                  Strides(strides.begin(), strides.begin() + own_batch.size()));
}

MatmulPlan plan_or_raise(const Shape &left, const Shape &right) {
    std::string why;
    auto plan = plan_matmul(left, right, why);
    if (!plan) throw py::value_error(why);
    return *plan;
}

// A new array of the product's shape; cell (batch, i, j) is
// f_sum(terms(batch, i, j)).
template <typename Terms>
py::object assemble(const MatmulPlan &plan, py::handle f_sum, Terms &&terms) {
    py::object out = new_object_array(plan.result);
    ObjectBuffer cells;
    if (!cells.acquire(out.ptr(), true)) throw py::error_already_set();
    if (!cells.c_contiguous()) throw py::type_error("numpy.empty returned a non-contiguous array");
    const auto batches = static_cast<std::int64_t>(element_count(plan.batch));
    std::int64_t offset = 0;
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::int64_t i = 0; i < plan.m; ++i)
            for (std::int64_t j = 0; j < plan.n; ++j) {
                cells.put(offset, f_sum(terms(b, i, j)));
                offset += kItemSize;
            }
    return out;
}

py::object dense_matmul_kernel(py::handle a, py::handle b, py::handle f_multiply,
                               py::handle f_sum) {
    Operand left, right;
    acquire_operand(left, a, "a");
    acquire_operand(right, b, "b");
    const MatmulPlan plan = plan_or_raise(left.cells.shape(), right.cells.shape());
    lay_out(left, plan, true);
    lay_out(right, plan, false);
    return assemble(plan, f_sum, [&](std::int64_t batch, std::int64_t i, std::int64_t j) {
        const std::int64_t left_row = left.batch[batch] + i * left.core.row;
        const std::int64_t right_col = right.batch[batch] + j * right.core.col;
        py::list terms(plan.k);
        for (std::int64_t k = 0; k < plan.k; ++k)
            terms[k] = f_multiply(left.cells.get(left_row + k * left.core.col),
                                  right.cells.get(right_col + k * right.core.row));
        return terms;
    });
}

// ---- sparse operands ------------------------------------------------------

// Entries of a sparse matrix by column (CSC) or by row (CSR): line r holds
// the entries indptr[r] .. indptr[r+1]-1 of indices/data. The arrays are
// copies: the callbacks run Python code, which could rewrite the matrix's
// own arrays while the kernel follows them.
struct Compressed {
    std::int64_t rows = 0, cols = 0;
    std::vector<std::int64_t> indptr, indices;
    py::list data;  // the stored values as Python scalars
};

// An int32 or int64 index array of the matrix, as int64 values.
std::vector<std::int64_t> index_copy(py::handle matrix, const char *name) {
    const tnx::IndicesView view(matrix.attr(name), name);
    return view.visit(
        [](auto span) { return std::vector<std::int64_t>(span.begin(), span.end()); });
}

// (rows, cols) of a matrix: TypeError or ValueError for anything but two
// non-negative ints.
std::pair<std::int64_t, std::int64_t> matrix_shape(py::handle matrix) {
    const std::vector<tnx::Index> shape = tnx::shape_from_object(matrix.attr("shape").ptr());
    if (shape.size() != 2)
        throw py::value_error("spmat must be two-dimensional, got shape " +
                              format_shape(Shape(shape.begin(), shape.end())));
    return {shape[0], shape[1]};
}

// `by_columns`: CSC (for a product with the matrix on the right), else CSR.
// Converts the format only, never to a dense array.
Compressed load_compressed(py::handle spmat, bool by_columns) {
    if (tnx::sparse_layout(spmat) == tnx::SparseLayout::Other)
        throw py::type_error(std::string("spmat must be a SciPy sparse matrix, got ") +
                             Py_TYPE(spmat.ptr())->tp_name);
    // Read once; SciPy's conversion follows the stored indices of what the
    // read made, checked.
    const tnx::SparseOperand sparse(spmat);
    if (sparse.ndim() != 2)
        throw py::value_error("spmat must be two-dimensional, got shape " +
                              format_shape(Shape(sparse.shape().begin(), sparse.shape().end())));
    py::object converted =
        tnx::call_method(sparse.checked(), by_columns ? TNX_NAME("tocsc") : TNX_NAME("tocsr"));
    Compressed s;
    std::tie(s.rows, s.cols) = matrix_shape(converted);
    py::module_ np = py::module_::import("numpy");
    s.data =
        py::list(np.attr("asarray")(converted.attr("data")).attr("reshape")(-1).attr("tolist")());
    s.indptr = index_copy(converted, "indptr");
    s.indices = index_copy(converted, "indices");
    // The kernel follows these copies, as the format asked for lays them out.
    const tnx::sparse::Fault fault = tnx::sparse::check_compressed<std::int64_t>(
        by_columns ? s.cols : s.rows, by_columns ? s.rows : s.cols, s.indptr, s.indices,
        static_cast<tnx::Index>(s.data.size()),
        by_columns ? tnx::sparse::kCscWords : tnx::sparse::kCsrWords);
    if (fault)
        throw py::value_error(std::string("malformed ") + (by_columns ? "CSC" : "CSR") +
                              " matrix: " + fault.message);
    return s;
}

// a @ spmat (`sparse_right`) or spmat @ b. A result cell pairs one line of
// the dense operand (a row of a, a column of b) with one compressed line of
// the sparse one, over that line's stored entries.
py::object sparse_matmul(Operand &dense, const Compressed &s, bool sparse_right,
                         py::handle f_multiply, py::handle f_sum) {
    const Shape sparse_shape{s.rows, s.cols};
    const MatmulPlan plan = sparse_right ? plan_or_raise(dense.cells.shape(), sparse_shape)
                                         : plan_or_raise(sparse_shape, dense.cells.shape());
    lay_out(dense, plan, sparse_right);
    // Steps within the dense operand: to its line of the result cell, and
    // along that line to the entry an index names.
    const std::int64_t line_step = sparse_right ? dense.core.row : dense.core.col;
    const std::int64_t entry_step = sparse_right ? dense.core.col : dense.core.row;
    return assemble(plan, f_sum, [&](std::int64_t batch, std::int64_t i, std::int64_t j) {
        const std::int64_t line = dense.batch[batch] + (sparse_right ? i : j) * line_step;
        const std::int64_t sparse_line = sparse_right ? j : i;
        const std::int64_t first = s.indptr[sparse_line], last = s.indptr[sparse_line + 1];
        py::list terms(last - first);
        for (std::int64_t p = first; p < last; ++p) {
            py::object cell = dense.cells.get(line + s.indices[p] * entry_step);
            terms[p - first] =
                sparse_right ? f_multiply(cell, s.data[p]) : f_multiply(s.data[p], cell);
        }
        return terms;
    });
}

py::object sparse_right_matmul_kernel(py::handle a, py::handle spmat, py::handle f_multiply,
                                      py::handle f_sum) {
    Operand left;
    acquire_operand(left, a, "a");
    const Compressed s = load_compressed(spmat, true);
    return sparse_matmul(left, s, true, f_multiply, f_sum);
}

py::object sparse_left_matmul_kernel(py::handle spmat, py::handle b, py::handle f_multiply,
                                     py::handle f_sum) {
    const Compressed s = load_compressed(spmat, false);
    Operand right;
    acquire_operand(right, b, "b");
    return sparse_matmul(right, s, false, f_multiply, f_sum);
}

}  // namespace

void register_matmul(py::module_ &m) {
    def_guarded(m, "_dense_matmul_kernel", &dense_matmul_kernel, py::arg("a"), py::arg("b"),
                py::kw_only(), py::arg("f_multiply"), py::arg("f_sum"),
                "Matrix product a @ b of two object arrays under NumPy's matmul rule "
                "(1-d and stacked operands included): each result cell is "
                "f_sum([f_multiply(a_cell, b_cell), ...]). Returns an object array, "
                "0-d for two 1-d operands.");
    def_guarded(m, "_sparse_right_matmul_kernel", &sparse_right_matmul_kernel, py::arg("a"),
                py::arg("spmat"), py::kw_only(), py::arg("f_multiply"), py::arg("f_sum"),
                "a @ spmat for an object array and a 2-d sparse matrix; terms are "
                "f_multiply(a_cell, entry) over the stored entries only.");
    def_guarded(m, "_sparse_left_matmul_kernel", &sparse_left_matmul_kernel, py::arg("spmat"),
                py::arg("b"), py::kw_only(), py::arg("f_multiply"), py::arg("f_sum"),
                "spmat @ b for a 2-d sparse matrix and an object array; terms are "
                "f_multiply(entry, b_cell) over the stored entries only.");
}

}  // namespace toolbox
