// The attribute protocol shared by _propaccess and the array handles: the
// engine's data-type codes and the information triple of `_getattrinfo`.
#ifndef TNX_ATTR_PROTOCOL_H
#define TNX_ATTR_PROTOCOL_H

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tnx {

namespace py = pybind11;

// Data-type codes of the engine, compared by value so that 2.0 and NumPy's
// integer 2 match too.
enum class DataType { character = 0, integer = 1, dbl = 2, string = 3, unknown = -1 };
DataType data_type_of(py::handle code);

// `_getattrinfo(obj, attrname)` (the module-level function as bound when this
// runs), unpacked as `datatype, owner, settable = ...` unpacks it, with
// Python's own errors for a result of another length or no iterable.
struct AttrInfo {
    py::object datatype, owner, settable;
};
AttrInfo attr_info(py::handle obj, py::handle attrname);

}  // namespace tnx

#endif  // TNX_ATTR_PROTOCOL_H
