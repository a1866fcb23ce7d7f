// The sparse views, kernels and builders over SciPy/NumPy inputs.
#include <string>
#include <vector>

#include "arrays/sparse_build.h"
#include "arrays/sparse_ops.h"
#include "arrays/sparse_views.h"
#include "kernels/sparse_kernels.h"
#include "coretest.h"

namespace py = pybind11;

namespace coretest {
namespace {

using tnx::Index;
namespace sparse = tnx::sparse;

// The handles hold no references, so they stay valid only while the blocks sequence is alive; the
// bindings use them within the same call.
std::vector<py::handle> handles(const py::sequence &items) {
    std::vector<py::handle> out;
    for (py::handle item : items) out.push_back(item);
    return out;
}

template <class View>
py::dict view_info(const View &v) {
    py::dict info;
    info["nrows"] = v.nrows();
    info["ncols"] = v.ncols();
    info["nnz"] = v.nnz();
    // Any index width other than Int64 is reported as "int32".
    info["index_dtype"] = v.width() == sparse::IndexWidth::Int64 ? "int64" : "int32";
    info["copied"] = v.copied();
    return info;
}

tnx::DataAccess access(bool writable) {
    return writable ? tnx::DataAccess::Writable : tnx::DataAccess::ReadOnly;
}

// Each slice as (minor indices, values), through the slice walk.
py::list slices(const tnx::CompressedView &a) {
    py::list out;
    a.visit([&](const auto &m) {
        sparse::for_each_slice(m, [&](Index, auto indices, auto values) {
            py::list idx, val;
            for (auto i : indices) idx.append(static_cast<long long>(i));
            for (double x : values) val.append(x);
            out.append(py::make_tuple(idx, val));
        });
    });
    return out;
}

py::list coo_entries(py::handle matrix) {
    tnx::CooView a(matrix);
    py::list out;
    a.visit([&](const auto &m) {
        sparse::for_each_entry(
            m, [&](Index r, Index c, double v) { out.append(py::make_tuple(r, c, v)); });
    });
    return out;
}

// y + A @ x through the accumulating product.
py::object matvec_add(py::handle matrix, py::handle x, py::handle y) {
    tnx::ValuesView xv(x, "x"), yv(y, "y");
    tnx::CsrView a(matrix);
    // x must have one entry per column and y one per row of A.
    if (xv.size() != a.ncols() || yv.size() != a.nrows()) throw py::value_error("size mismatch");
    const Index shape[] = {a.nrows()};
    return tnx::new_float64_array(shape, [&](std::span<double> out) {
        // The output starts as a copy of y and the product is accumulated into it, so y itself is
        // never written. Example: A = [[1, 2]], x = [3, 4], y = [5] gives [16].
        std::copy(yv.values().begin(), yv.values().end(), out.begin());
        a.visit([&](const auto &m) { sparse::csr_matvec_add(m, xv.values(), out); });
    });
}

py::object gather(py::handle values, py::handle idx) {
    tnx::ValuesView src(values, "values");
    tnx::IndicesView at(idx);
    return at.visit([&](auto positions) {
        // Every index is checked before the output is allocated, so any index outside values
        // raises IndexError and no array is created.
        if (sparse::first_outside(positions, src.size()) >= 0)
            throw py::index_error("index out of range");
        const Index shape[] = {at.size()};
        return tnx::new_float64_array(shape, [&](std::span<double> out) {
            sparse::gather(src.values(), positions, out);
        });
    });
}

// CSR of a COO matrix through the counting helper, duplicates kept.
py::object coo_to_csr(py::handle matrix) {
    tnx::CooView a(matrix);
    // The builder is sized from the COO count, one stored entry per COO entry.
    tnx::CsrBuilder out(a.nrows(), a.ncols(), a.nnz());
    out.fill([&](auto &m) { a.visit([&](const auto &src) { sparse::coo_to_csr(src, m); }); });
    return out.matrix();
}

}  // namespace

void register_sparse(py::module_ &m) {
    // Only the CSR and COO views take an access mode; writable=True asks for DataAccess::Writable.
    m.def("csr_info", [](py::handle a, bool w) { return view_info(tnx::CsrView(a, access(w))); },
          py::arg("matrix"), py::arg("writable") = false);
    m.def("csc_info", [](py::handle a) { return view_info(tnx::CscView(a)); });
    m.def("coo_info", [](py::handle a, bool w) { return view_info(tnx::CooView(a, access(w))); },
          py::arg("matrix"), py::arg("writable") = false);
    m.def("csr_slices", [](py::handle a) { return slices(tnx::CsrView(a)); });
    m.def("csc_slices", [](py::handle a) { return slices(tnx::CscView(a)); });
    m.def("coo_entries", &coo_entries);

    m.def("hstack", [](const py::sequence &blocks) { return tnx::csr_hstack(handles(blocks)); });
    m.def("block_diag",
          [](const py::sequence &blocks) { return tnx::coo_block_diag(handles(blocks)); });
    m.def("scale", &tnx::csr_scale);
    m.def("scale_rows", &tnx::csr_scale_rows);
    m.def("matvec", &tnx::csr_matvec);
    m.def("matvec_add", &matvec_add);
    m.def("gather", &gather);
    m.def("take_rows", &tnx::csr_take_rows);
    m.def("repeat_row", &tnx::csr_repeat_row);
    m.def("transpose", &tnx::csr_transpose);
    m.def("csc_to_csr", &tnx::csc_to_csr);
    m.def("sorted", &tnx::csr_sorted);
    m.def("to_coo", &tnx::csr_to_coo);
    m.def("coo_to_csr", &coo_to_csr);
    m.def("dense_to_csr", &tnx::dense_to_csr);
    // sorted=True asks for SortedCopy, otherwise a plain Copy.
    m.def("to_csr_float64", [](py::handle a, bool sorted) {
        return tnx::to_csr_float64(a, sorted ? tnx::CsrConversion::SortedCopy
                                             : tnx::CsrConversion::Copy);
    }, py::arg("a"), py::arg("sorted") = false);
    m.def("matmul", &tnx::csr_matmul);
    m.def("kron_identity", &tnx::csr_kron_identity);
}

}  // namespace coretest
