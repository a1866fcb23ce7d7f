#include "numpy_types.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace py = pybind11;

namespace tnx {
namespace {

// The type codes of bool, the signed and unsigned integers of every C size
// (longlong is a type apart from int64 where long has 64 bits) and the
// floating types of every size.
constexpr char kRealCodes[] = "?bBhHiIlLqQefdg";
constexpr std::size_t kRealCount = sizeof kRealCodes - 1;

using ScalarTypes = std::array<PyTypeObject *, kRealCount>;

// A type that a C extension defined (no class statement makes one that is
// not a heap type), named as NumPy names its own: what numpy.dtype(code)
// gives unless the module was tampered with.
bool is_numpy_static_type(PyObject *obj) {
    if (!PyType_Check(obj)) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(obj);
    return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
           std::strncmp(type->tp_name, "numpy.", 6) == 0;
}

// numpy.dtype(code).type for each code; all null when one is not NumPy's
// own type, so that no other type is taken for one.
ScalarTypes read_scalar_types(py::handle np) {
    ScalarTypes types{};
    py::object dtype = get_attr(np, TNX_NAME("dtype"));
    if (!is_numpy_static_type(dtype.ptr())) return types;
    for (std::size_t k = 0; k < kRealCount; ++k) {
        py::object type = get_attr(call(dtype, py::str(&kRealCodes[k], 1)), TNX_NAME("type"));
        if (!is_numpy_static_type(type.ptr())) return ScalarTypes{};
        types[k] = reinterpret_cast<PyTypeObject *>(type.ptr());
    }
    return types;
}

}  // namespace

bool is_numpy_real_scalar(PyObject *obj) {
    // NumPy's types are static: kept without references, never freed.
    static ScalarTypes types{};
    static bool read = false;
    if (!read) {
        PyObject *np = numpy_if_imported();
        if (!np) return false;
        const ScalarTypes found = read_scalar_types(np);
        // Reading may release the GIL; the first complete reading stays.
        if (!read) {
            types = found;
            read = true;
        }
    }
    return std::find(types.begin(), types.end(), Py_TYPE(obj)) != types.end();
}

bool is_exact_ndarray(PyObject *obj) {
    static PyTypeObject *ndarray = nullptr;
    if (!ndarray) {
        PyObject *np = numpy_if_imported();
        if (!np) return false;
        py::object found = get_attr(np, TNX_NAME("ndarray"));
        if (!is_numpy_static_type(found.ptr())) return false;
        // Reading may release the GIL; the type is static, so either reading stays.
        ndarray = reinterpret_cast<PyTypeObject *>(found.ptr());
    }
    return Py_IS_TYPE(obj, ndarray);
}

namespace {

// numpy.ma's class and mask reader, read together once numpy.ma is
// imported; Python code made them, so they are held, for the process.
struct MaskedArrays {
    PyTypeObject *type = nullptr;
    PyObject *getmaskarray = nullptr;
};

const MaskedArrays &masked_arrays() {
    static MaskedArrays found;
    if (found.type) return found;
    py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(TNX_NAME("numpy.ma")));
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return found;
    }
    py::object type = get_attr(module, TNX_NAME("MaskedArray"));
    py::object reader = get_attr(module, TNX_NAME("getmaskarray"));
    // A module that was tampered with names no masked array class.
    if (!PyType_Check(type.ptr())) return found;
    // Reading may release the GIL; the first complete reading stays.
    if (!found.type) {
        found.getmaskarray = reader.release().ptr();
        found.type = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    }
    return found;
}

}  // namespace

bool is_masked_array(PyObject *obj) {
    const MaskedArrays &masked = masked_arrays();
    return masked.type && PyType_IsSubtype(Py_TYPE(obj), masked.type);
}

py::object full_mask(py::handle masked) { return call(masked_arrays().getmaskarray, masked); }

}  // namespace tnx
