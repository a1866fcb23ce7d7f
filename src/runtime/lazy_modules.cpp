// Each extension module links its own copy of this cache.
#include "lazy_modules.h"

namespace py = pybind11;

namespace tnx {
namespace {

// The import may release the GIL, so another thread can fill the slot
// first; the first stored module wins and is never released.
py::handle cached_import(PyObject *&slot, const char *dotted_name) {
    if (slot) return slot;
    PyObject *module = PyImport_ImportModule(dotted_name);
    if (!module) throw py::error_already_set();
    if (slot)
        Py_DECREF(module);
    else
        slot = module;
    return slot;
}

PyObject *g_numpy = nullptr;
PyObject *g_scipy_sparse = nullptr;

}  // namespace

py::handle numpy() { return cached_import(g_numpy, "numpy"); }

PyObject *numpy_if_imported() { return g_numpy; }

py::handle scipy_sparse() { return cached_import(g_scipy_sparse, "scipy.sparse"); }

}  // namespace tnx
