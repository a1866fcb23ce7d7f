// _geterrormsg, _getattrinfo, and the single-value _getattr and _setattr.
#include "attr_functions.h"

#include <cmath>
#include <stdexcept>

#include "attr_kernels.h"
#include "attr_rules.h"

namespace propaccess {

namespace {

// One engine read or write on behalf of `obj`: the model handle and the name
// are prepared first, then `engine_call` converts the index and value it
// needs and calls the engine, with `ModelRef::again()` once a conversion may
// have run Python code. A nonzero status is the engine-failure rule.
template <typename EngineCall>
void engine_once(py::handle obj, py::handle attrname, const AttrName &name,
                 EngineCall &&engine_call) {
    // The model handle is read before the name is checked, so an error from reading `_cmodel`
    // comes ahead of the no-attribute message for a name with a NUL in it.
    ModelRef model = model_of(obj);
    const char *cname = engine_name(name, obj, attrname);
    // The lambda returns the engine's status. Any nonzero status becomes
    // AttributeError(_geterrormsg(obj)), raised after the engine call, while `obj` can still be
    // asked for its handles.
    if (engine_call(model, cname) != 0) raise_engine_failure(obj);
}

// TNX.UNDEFINED and TNX.INFINITY are read at every read rather than cached, so a later change to
// them takes effect. They are passed with the engine's double to user_double.
py::object user_double_now(double d) {
    double undefined = tnx_double("UNDEFINED");
    double infinity = tnx_double("INFINITY");
    return py::float_(user_double(d, infinity, undefined));
}

// Reads by data type, either of the model (element null) or of one element.
py::object read_value(py::handle obj, py::handle attrname, const AttrName &name,
                      DataType type, py::handle element) {
    // getattr_ leaves cindex empty when `is_model` is true, so an empty element selects the
    // model-level engine calls.
    const bool model_level = !element;
    switch (type) {
    case DataType::character: {
        // The engine has no model-level character read, so this raises before any engine call.
        if (model_level) raise_model_char(attrname);
        char c = 0;
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            // to_c_int may run the index's __index__, which may dispose of the model; that is why
            // the pointer is taken again after it.
            int idx = to_c_int(element);
            return TNXgetcharattrelement(m.again(), n, idx, &c);
        });
        return user_char(c);
    }
    case DataType::integer: {
        int v = 0;
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            // No conversion runs before a model-level read, so the pointer that model_of took is
            // still current.
            if (model_level) return TNXgetintattr(m.ptr, n, &v);
            int idx = to_c_int(element);
            return TNXgetintattrelement(m.again(), n, idx, &v);
        });
        return own(PyLong_FromLong(v));
    }
    case DataType::dbl: {
        double v = 0.0;
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            if (model_level) return TNXgetdblattr(m.ptr, n, &v);
            int idx = to_c_int(element);
            return TNXgetdblattrelement(m.again(), n, idx, &v);
        });
        return user_double_now(v);
    }
    case DataType::string: {
        char *s = nullptr;
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            // `s` points into the engine's storage. user_string copies it before _bytestostring, a
            // Python function, can run.
            if (model_level) return TNXgetstrattr(m.ptr, n, &s);
            int idx = to_c_int(element);
            return TNXgetstrattrelement(m.again(), n, idx, &s);
        });
        return user_string(s, TNX_GLOBAL("_bytestostring"));
    }
    case DataType::unknown:
        break;
    }
    // Callers raise_unknown_type before reaching here, so no other case falls through.
    throw std::logic_error("unreachable");
}

// The value prepared before the model handle is fetched: type-checked, with
// the infinities replaced and strings encoded.
py::object checked_value(py::handle attrname, DataType type, py::handle newval) {
    // This runs before the model handle is fetched, so a value of the wrong type is reported
    // without any engine call.
    PyObject *v = newval.ptr();
    switch (type) {
    case DataType::character:
        // Only the type is tested here. first_char tests for an empty string and for range at
        // write time.
        if (!PyUnicode_Check(v)) raise_takes(attrname, "character");
        break;
    case DataType::integer:
        // PyLong_Check accepts bool, as a subclass of int, and rejects a float such as 2.0.
        if (!PyLong_Check(v)) raise_takes(attrname, "integer");
        break;
    case DataType::dbl: {
        if (!truth(call(TNX_GLOBAL("_isscalar"), newval))) raise_takes(attrname, "double");
        py::object inf = py::float_(HUGE_VAL);
        py::object neg_inf = py::float_(-HUGE_VAL);
        // The test uses ==, not an identity check, so any object equal to float('inf') is
        // replaced. For example, inf becomes TNX.INFINITY, while 1e308 is not equal to inf and
        // passes unchanged.
        int is_inf = PyObject_RichCompareBool(v, inf.ptr(), Py_EQ);
        if (is_inf < 0) throw py::error_already_set();
        if (is_inf) return own(PyObject_GetAttrString(TNX_GLOBAL("TNX").ptr(), "INFINITY"));
        int is_neg_inf = PyObject_RichCompareBool(v, neg_inf.ptr(), Py_EQ);
        if (is_neg_inf < 0) throw py::error_already_set();
        // Minus infinity becomes the negation of TNX.INFINITY, so both signs follow whatever
        // TNX.INFINITY holds.
        if (is_neg_inf) {
            py::object tnx_inf =
                own(PyObject_GetAttrString(TNX_GLOBAL("TNX").ptr(), "INFINITY"));
            return own(PyNumber_Negative(tnx_inf.ptr()));
        }
        break;
    }
    case DataType::string:
        if (!PyUnicode_Check(v)) raise_takes(attrname, "string");
        // The string is encoded here, before the model fetch, so write_value receives a bytes
        // object.
        return engine_string(newval, TNX_GLOBAL("_stringtobytes"));
    case DataType::unknown:
        break;
    }
    // All other accepted values pass through unchanged and hold their own reference.
    return py::reinterpret_borrow<py::object>(newval);
}

// The character byte of a str: its first character, which must fit a byte.
char first_char(py::handle attrname, py::handle str) {
    // An empty str gets the same IndexError as `value[0]` would. A longer str writes only its
    // first character, so 'ab' writes 'a'.
    if (PyUnicode_GetLength(str.ptr()) == 0) {
        tnx::raise(PyExc_IndexError, "string index out of range");
    }
    Py_UCS4 code = PyUnicode_ReadChar(str.ptr(), 0);
    // PyUnicode_ReadChar signals an error with (Py_UCS4)-1 and an exception set, so both must be
    // checked.
    if (code == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
    if (code > 0xFF) raise_takes(attrname, "character");
    // The value goes through unsigned char, so codes 0x80 to 0xFF keep their byte. For example,
    // 'é' (0xE9) becomes the byte 0xE9.
    return static_cast<char>(static_cast<unsigned char>(code));
}

// Writes a checked value, of the model (element null) or of one element.
void write_value(py::handle obj, py::handle attrname, const AttrName &name, DataType type,
                 py::handle element, py::handle value) {
    const bool model_level = !element;
    switch (type) {
    case DataType::character:
        // A character write always has an element, because setattr_ rejects a model-level
        // character first. The index is converted before the character, so index errors are raised
        // first.
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            int idx = to_c_int(element);
            char c = first_char(attrname, value);
            return TNXsetcharattrelement(m.again(), n, idx, c);
        });
        return;
    case DataType::integer:
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            if (model_level) {
                // Even at model level, converting the value may run Python code, so the pointer is
                // taken again.
                int v = to_c_int(value);
                return TNXsetintattr(m.again(), n, v);
            }
            int idx = to_c_int(element);
            int v = to_c_int(value);
            return TNXsetintattrelement(m.again(), n, idx, v);
        });
        return;
    case DataType::dbl:
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            if (model_level) {
                double v = to_c_double(value);
                return TNXsetdblattr(m.again(), n, v);
            }
            int idx = to_c_int(element);
            double v = to_c_double(value);
            return TNXsetdblattrelement(m.again(), n, idx, v);
        });
        return;
    case DataType::string:
        engine_once(obj, attrname, name, [&](const ModelRef &m, const char *n) {
            // `value` is the immutable bytes object from checked_value, held by the caller. Its
            // buffer therefore stays valid while the index conversion runs.
            const char *s = PyBytes_AS_STRING(value.ptr());
            if (model_level) return TNXsetstrattr(m.ptr, n, s);
            int idx = to_c_int(element);
            return TNXsetstrattrelement(m.again(), n, idx, s);
        });
        return;
    case DataType::unknown:
        break;
    }
    throw std::logic_error("unreachable");
}

// The element index of a single model object, after the element-state and
// owner-kind tests.
py::object element_index(py::handle obj, py::handle attrname, const AttrInfo &info) {
    // The element state is tested before the owner kind. An element with an index of -1 or below
    // therefore reports its state, not a missing attribute.
    py::object cindex = own(PyObject_CallMethodNoArgs(obj.ptr(), TNX_NAME("__cindex__")));
    check_element_state(obj, cindex);
    py::object typeenum = own(PyObject_GetAttr(obj.ptr(), TNX_NAME("_typeenum")));
    // The comparison uses Python's != on the two objects, so an owner equal in value to
    // `_typeenum` passes, whatever its type.
    if (compare(info.owner, typeenum, Py_NE)) raise_no_attribute(obj, attrname);
    return cindex;
}

}  // namespace

PyObject *geterrormsg(PyObject *const *args) {
    py::handle obj = args[0];
    struct Source {
        PyObject *attr;
        tnx_errmsg_fn errormsg;
    };
    // The sources are tried in this order: the first of `_cmodel` and `_cenv` that can be read
    // supplies the message, using that kind's errormsg function.
    const Source sources[] = {{TNX_NAME("_cmodel"), natives.model_errormsg},
                              {TNX_NAME("_cenv"), natives.env_errormsg}};
    for (const Source &source : sources) {
        // A handle that cannot be read, whatever the error, is no handle: the
        // next source is asked. The error is dropped here, not reported.
        PyObject *found = PyObject_GetAttr(obj.ptr(), source.attr);
        if (!found) {
            PyErr_Clear();
            continue;
        }
        py::object handle = own(found);
        ModelRef engine = engine_model(handle);
        return source.errormsg(engine.ptr);
    }
    // When neither handle can be read, the message is an empty str.
    return PyUnicode_FromStringAndSize("", 0);
}

PyObject *getattrinfo(PyObject *const *args) {
    py::handle obj = args[0], attrname = args[1];
    AttrName name(obj, attrname);
    ModelRef model = model_of(obj);
    const char *cname = engine_name(name, obj, attrname);
    int datatype = 0, owner = 0, settable = 0;
    int status = TNXgetattrinfo(model.ptr, cname, &datatype, &owner, &settable);
    py::object in_progress = own(PyObject_GetAttrString(
        own(PyObject_GetAttrString(TNX_GLOBAL("TNX").ptr(), "Error")).ptr(),
        "OPTIMIZATION_IN_PROGRESS"));
    py::object status_obj = own(PyLong_FromLong(status));
    // The in-progress status is compared through Python ==, so it gets its own message ahead of
    // the general no-attribute error for any nonzero status.
    if (compare(status_obj, in_progress, Py_EQ)) raise_in_progress(attrname);
    if (status != 0) raise_no_attribute(obj, attrname);
    // The engine's three ints are returned as a tuple (datatype, owner, settable). attr_info
    // unpacks this tuple.
    return py::make_tuple(datatype, owner, settable).release().ptr();
}

PyObject *getattr_(PyObject *const *args) {
    py::handle obj = args[0], attrname = args[1], is_model = args[2];
    AttrName name(obj, attrname);
    // attr_info calls whatever `_getattrinfo` is bound in the module namespace at this moment, so
    // a rebound function is used.
    AttrInfo info = attr_info(obj, attrname);
    py::object cindex;
    // `is_model` is tested by Python truthiness, so any false value selects the element path.
    if (!truth(is_model)) cindex = element_index(obj, attrname, info);
    // The code is compared only once the path's own tests have passed.
    DataType type = data_type_of(info.datatype);
    if (type == DataType::unknown) raise_unknown_type(attrname, info.datatype);
    return read_value(obj, attrname, name, type, cindex).release().ptr();
}

PyObject *setattr_(PyObject *const *args) {
    py::handle obj = args[0], attrname = args[1], newval = args[2], is_model = args[3];
    AttrName name(obj, attrname);
    AttrInfo info = attr_info(obj, attrname);
    py::object cindex;
    if (!truth(is_model)) {
        cindex = element_index(obj, attrname, info);
        py::object zero = own(PyLong_FromLong(0));
        // The settable flag is tested only for elements, with ==, so 0, False and 0.0 all refuse
        // the write.
        if (compare(info.settable, zero, Py_EQ))
            raise_attribute_error(
                join({py::str("Attribute '"), attrname, py::str("' cannot be set")}));
    }
    DataType type = data_type_of(info.datatype);
    if (type == DataType::unknown) raise_unknown_type(attrname, info.datatype);
    // Error order for a write: element state, owner, settable, unknown type, model-level
    // character, value type, then the engine's status.
    if (type == DataType::character && !cindex) raise_model_char(attrname);
    py::object value = checked_value(attrname, type, newval);
    write_value(obj, attrname, name, type, cindex, value);
    Py_RETURN_NONE;
}

}  // namespace propaccess
