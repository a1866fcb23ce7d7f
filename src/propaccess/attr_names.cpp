// _prefetchattr, _attrlist and _get_async_attr.
#include "attr_functions.h"
#include "attr_rules.h"

namespace propaccess {

PyObject *prefetchattr(PyObject *const *args) {
    py::handle obj = args[0], attrname = args[1], is_model = args[2];
    AttrName name(obj, attrname);
    AttrInfo info = attr_info(obj, attrname);
    // For an element rather than the model, the attribute must belong to obj's own type. An
    // attr_info owner that differs from obj._typeenum raises AttributeError for a missing
    // attribute.
    if (!truth(is_model)) {
        py::object typeenum = own(PyObject_GetAttr(obj.ptr(), TNX_NAME("_typeenum")));
        if (compare(info.owner, typeenum, Py_NE)) raise_no_attribute(obj, attrname);
    }
    ModelRef model = model_of(obj);
    const char *cname = engine_name(name, obj, attrname);
    if (TNXprefetchattr(model.ptr, cname) != 0) raise_engine_failure(obj);
    Py_RETURN_NONE;
}

PyObject *attrlist(PyObject *const *args) {
    py::handle cmodel = args[0], type = args[1];
    py::object result = own(PyList_New(0));
    // The handles over empty arrays have no model.
    if (cmodel.is_none()) return result.release().ptr();
    // A count of zero or below gives an empty list.
    int numattrs = TNXgetnumattributes(engine_model(cmodel).ptr);
    if (numattrs <= 0) return result.release().ptr();
    py::object bytestostring = TNX_GLOBAL("_bytestostring");
    for (int i = 0; i < numattrs; ++i) {
        // A failed call leaves its output unset: that index is skipped.
        char *sval = nullptr;
        // The model pointer is looked up anew for each engine call, not kept across the Python
        // code that runs inside the loop.
        if (TNXgetattrname(engine_model(cmodel).ptr, i, &sval) != 0 || !sval) continue;
        py::object raw = engine_bytes(sval);
        py::object attrname = user_string_of(raw, bytestostring);
        // The copy of the name: `_bytestostring` ran since the engine gave it.
        int owner = 0;
        if (TNXgetattrinfo(engine_model(cmodel).ptr, PyBytes_AS_STRING(raw.ptr()), nullptr,
                           &owner, nullptr) != 0)
            continue;
        py::object owner_obj = own(PyLong_FromLong(owner));
        // The owner code is compared with `type` by Python ==, so any object equal to the int
        // selects matching names.
        if (compare(owner_obj, type, Py_EQ) && PyList_Append(result.ptr(), attrname.ptr()) < 0)
            throw py::error_already_set();
    }
    return result.release().ptr();
}

namespace {

bool is_member(py::handle attrname, const py::object &names) {
    // Membership is tested on the lowercased name, using the container's own `in`.
    py::object lowered = own(PyObject_CallMethodNoArgs(attrname.ptr(), TNX_NAME("lower")));
    int found = PySequence_Contains(names.ptr(), lowered.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

[[noreturn]] void raise_not_async(py::handle attrname) {
    raise_in_progress(own(PyObject_Format(attrname.ptr(), nullptr)));
}

// The engine's name for an asynchronous read; the served names hold no NUL.
const char *async_name(const AttrName &name, py::handle attrname) {
    if (name.has_nul()) raise_not_async(attrname);
    return name.c_str();
}

}  // namespace

PyObject *get_async_attr(PyObject *const *args) {
    py::handle model = args[0], attrname = args[1];
    // A NUL is refused in the str name before encoding. async_name checks the encoded bytes as
    // well, since names given as bytes skip this first test.
    if (name_has_nul(attrname)) raise_not_async(attrname);
    AttrName name(attrname);
    // The int set is searched before the double set. A name found in neither raises the
    // in-progress AttributeError. A nonzero engine status becomes a TarnexError holding the status
    // and the model.
    if (is_member(attrname, TNX_GLOBAL("ASYNC_INT_ATTRS"))) {
        ModelRef engine = model_of(model);
        int value = 0;
        int status = TNXgetintattr(engine.ptr, async_name(name, attrname), &value);
        if (status != 0) tnx::throw_tarnex_error(own(PyLong_FromLong(status)), model);
        return PyLong_FromLong(value);
    }
    if (is_member(attrname, TNX_GLOBAL("ASYNC_DBL_ATTRS"))) {
        ModelRef engine = model_of(model);
        double value = 0.0;
        int status = TNXgetdblattr(engine.ptr, async_name(name, attrname), &value);
        if (status != 0) tnx::throw_tarnex_error(own(PyLong_FromLong(status)), model);
        return PyFloat_FromDouble(value);
    }
    raise_not_async(attrname);
}

}  // namespace propaccess
