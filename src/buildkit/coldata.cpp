// Column data mapping: the entries of per-column data that belong to given
// variables, in the form of the variables (one Var, an MVar, a sequence or a
// dict of them).
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "buildkit.h"

namespace buildkit {

namespace {

// coldata[var.__cindex__()]; a pending or removed variable has no column,
// and its negative index would pick another column's entry.
py::object column_entry(py::handle coldata, py::handle var) {
    py::object cindex = call_method(var, TNX_NAME("__cindex__"));
    if (tnx::compare(cindex, py::int_(0), Py_LT)) not_in_model("Variable not in model");
    return own(PyObject_GetItem(coldata.ptr(), cindex.ptr()));
}

py::object array_entries(py::handle coldata, py::handle mvar, py::handle dtype) {
    return call_method(mvar, TNX_NAME("_indexed_data"), coldata, dtype);
}

}  // namespace

py::object map_coldata_to_vars(PyObject *const *args) {
    py::handle coldata = args[0], v = args[1], dtype = args[2];
    py::object var_class = TNX_GLOBAL("Var");
    if (tnx::is_instance(v, var_class)) return column_entry(coldata, v);
    if (tnx::is_instance(v, TNX_GLOBAL("MVar"))) return array_entries(coldata, v, dtype);

    const bool is_dict = PyDict_Check(v.ptr());
    py::object objlist = is_dict ? own(PySequence_List(call_method(v, TNX_NAME("values")).ptr()))
                                 : tnx::hold(v.ptr());
    py::list retvals;
    if (tnx::length(objlist) != 0) {
        // The first element decides the kind of all.
        const bool of_vars = tnx::is_instance(tnx::item_at(objlist, 0), var_class);
        for (py::handle obj : objlist)
            retvals.append(of_vars ? column_entry(coldata, obj)
                                   : array_entries(coldata, obj, dtype));
    }
    if (!is_dict) return retvals;
    py::object keys = call_method(v, TNX_NAME("keys"));
    py::object pairs = call(TNX_GLOBAL("zip"), keys, retvals);
    return call(TNX_GLOBAL("tupledict"), pairs);
}

}  // namespace buildkit
