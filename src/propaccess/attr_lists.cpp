// _gettypedattrlist and _settypedattrlist: one attribute for a list of
// elements in one engine call, through one index and one value buffer.
#include <climits>
#include <cmath>
#include <vector>

#include "arrays/array_views.h"
#include "arrays/numpy_types.h"
#include "attr_functions.h"
#include "attr_kernels.h"
#include "attr_rules.h"

namespace propaccess {

namespace {

// Positional access to a sequence argument: lists and tuples directly, any
// other sequence with a length by indexing.
class SeqView {
public:
    // The kind is chosen by exact type, so list and tuple subclasses take the indexing path. The
    // length is read once, here: an object with no length fails at construction, and later calls
    // see this fixed size even if the sequence changes. The held reference keeps the sequence
    // alive for the view's lifetime.
    explicit SeqView(py::handle seq) : seq_(py::reinterpret_borrow<py::object>(seq)) {
        PyObject *s = seq.ptr();
        kind_ = PyList_CheckExact(s)    ? Kind::list
                : PyTuple_CheckExact(s) ? Kind::tuple
                                        : Kind::other;
        size_ = PyObject_Length(s);
        if (size_ < 0) throw py::error_already_set();
    }

    Py_ssize_t size() const { return size_; }

    // Items come back as owned references. An item taken from a list therefore stays alive even if
    // later conversions remove it from the list. Other sequences are read through __getitem__ with
    // a Python int key for each position.
    py::object item(Py_ssize_t i) const {
        PyObject *s = seq_.ptr();
        switch (kind_) {
        case Kind::list:
            // The conversion of an earlier item may have shortened the list.
            if (i >= PyList_GET_SIZE(s)) {
                tnx::raise(PyExc_IndexError, "list index out of range");
            }
            return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
        case Kind::tuple:
            // Tuples cannot change size, so the index taken from the fixed size needs no recheck
            // here.
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i));
        case Kind::other:
            break;
        }
        py::object key = own(PyLong_FromSsize_t(i));
        return own(PyObject_GetItem(s, key.ptr()));
    }

private:
    enum class Kind { list, tuple, other };
    py::object seq_;
    Kind kind_;
    Py_ssize_t size_;
};

// The list length as the engine's int count, checked before any allocation.
std::size_t engine_count(Py_ssize_t n) {
    // The engine counts items in an int, so a length above INT_MAX is refused with OverflowError.
    // The check comes before any buffer of that length is allocated.
    if (n > INT_MAX) {
        tnx::raise(PyExc_OverflowError, "value too large to convert to int");
    }
    return static_cast<std::size_t>(n);
}

// Indices are converted in order with to_c_int. The first one that fails raises before the engine
// is called, so nothing is read or written.
void fill_indices(const SeqView &indices, CBuffer<int> &ind) {
    for (std::size_t i = 0; i < ind.size(); ++i)
        ind[i] = to_c_int(indices.item(static_cast<Py_ssize_t>(i)));
}

// The one engine call of a list function. Reads report a failure as
// TarnexError(status, obj), writes by the engine-failure rule.
enum class Direction { read, write };

// The model is resolved and the name is checked for an embedded NUL before the engine runs. A name
// with a NUL raises AttributeError. A zero status means success. A nonzero status from a write
// becomes an AttributeError carrying the engine's message. From a read it becomes a TarnexError
// holding the status code and obj.
template <typename T, typename EngineList>
void call_engine(Direction direction, py::handle obj, py::handle attrname, const AttrName &name,
                 std::size_t n, int *ind, T *values, EngineList engine_list) {
    ModelRef model = model_of(obj);
    const char *cname = engine_name(name, obj, attrname);
    int status = engine_list(model.ptr, cname, static_cast<int>(n), ind, values);
    if (status == 0) return;
    if (direction == Direction::write) raise_engine_failure(obj);
    py::object code = own(PyLong_FromLong(status));
    tnx::throw_tarnex_error(code, obj);
}

// The result list, created at full length and filled by position.
template <typename Values, typename ToPy>
PyObject *to_list(const Values &values, ToPy to_py) {
    // PyList_SET_ITEM takes over each new item's reference. If one conversion fails, the partly
    // filled list is dropped with its remaining slots still empty.
    py::object list = own(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *item = to_py(values[i]);
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release().ptr();
}

template <typename T, typename EngineList, typename ToPy>
PyObject *read_list(py::handle obj, py::handle attrname, const AttrName &name, CBuffer<int> &ind,
                    EngineList engine_list, ToPy to_py) {
    // The value buffer has one slot per index. The engine writes all n slots before to_list reads
    // them.
    CBuffer<T> values(ind.size());
    call_engine(Direction::read, obj, attrname, name, ind.size(), ind.data(), values.data(),
                engine_list);
    return to_list(values, to_py);
}

// TNX.INFINITY, looked up only when a value is infinite.
class InfinityBound {
public:
    // The bound is looked up at most once per object. A write with no infinite values never
    // touches TNX at all.
    double get() {
        if (!known_) {
            value_ = tnx_double("INFINITY");
            known_ = true;
        }
        return value_;
    }

private:
    double value_ = 0.0;
    bool known_ = false;
};

// Exact floats and ints take fast paths. Only infinite floats are mapped: with a bound B, inf
// becomes B and -inf becomes -B, while NaN passes through unchanged. Ints too large for a double
// raise OverflowError. Any other object is first compared for equality with both infinities, which
// may run its own comparison code. Only if neither matches is it converted through to_c_double.
double dbl_value(py::handle value, InfinityBound &bound) {
    PyObject *v = value.ptr();
    if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return std::isinf(d) ? engine_double(d, bound.get()) : d;
    }
    if (PyLong_CheckExact(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    for (double inf : {HUGE_VAL, -HUGE_VAL}) {
        py::object inf_obj = own(PyFloat_FromDouble(inf));
        int eq = PyObject_RichCompareBool(v, inf_obj.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return engine_double(inf, bound.get());
    }
    return to_c_double(value);
}

template <typename T, typename Convert>
void fill_values(const SeqView &newval, CBuffer<T> &values, Convert convert) {
    // The buffer length equals the index count, and settypedattrlist has already checked that
    // newval has exactly that many items.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = convert(newval.item(static_cast<Py_ssize_t>(i)));
}

template <typename T, typename EngineList>
void write_list(py::handle obj, py::handle attrname, const AttrName &name, CBuffer<int> &ind,
                CBuffer<T> &values, EngineList engine_list) {
    call_engine(Direction::write, obj, attrname, name, ind.size(), ind.data(), values.data(),
                engine_list);
}

}  // namespace

// The name is encoded and each index converted before the type code is examined. A bad index
// therefore raises before an unknown type does.
PyObject *gettypedattrlist(PyObject *const *args) {
    py::handle obj = args[0], attrname = args[1], attrtype = args[2], inputlist = args[3];
    AttrName name(obj, attrname);
    SeqView indices(inputlist);
    CBuffer<int> ind(engine_count(indices.size()));
    fill_indices(indices, ind);

    switch (data_type_of(attrtype)) {
    case DataType::character:
        // Each byte is read as unsigned, so a byte such as 0xE9 becomes the one-character string
        // U+00E9, never a negative ordinal.
        return read_list<char>(obj, attrname, name, ind, TNXgetcharattrlist, [](char c) {
            return PyUnicode_FromOrdinal(static_cast<unsigned char>(c));
        });
    case DataType::integer:
        return read_list<int>(obj, attrname, name, ind, TNXgetintattrlist,
                              [](int v) { return PyLong_FromLong(v); });
    case DataType::dbl: {
        CBuffer<double> values(ind.size());
        call_engine(Direction::read, obj, attrname, name, ind.size(), ind.data(), values.data(),
                    TNXgetdblattrlist);
        // The engine is still called for an empty list. Its constants are looked up only when
        // there are values to map.
        if (values.size() == 0) return PyList_New(0);
        double undefined = tnx_double("UNDEFINED");
        double infinity = tnx_double("INFINITY");
        // An engine value at or beyond the bound B becomes ±inf, while the undefined marker is
        // returned unchanged.
        return to_list(values, [=](double d) {
            return PyFloat_FromDouble(user_double(d, infinity, undefined));
        });
    }
    case DataType::string: {
        CBuffer<char *> values(ind.size());
        call_engine(Direction::read, obj, attrname, name, ind.size(), ind.data(), values.data(),
                    TNXgetstrattrlist);
        if (values.size() == 0) return PyList_New(0);
        // `_bytestostring` may change the model and so the engine's strings:
        // every string is copied before it runs.
        std::vector<py::object> copies;
        copies.reserve(values.size());
        // Entries the engine left unset stay null, because pointer buffers start zeroed.
        // engine_bytes turns each null into an empty handle, which user_string_of converts to "".
        for (std::size_t i = 0; i < values.size(); ++i) copies.push_back(engine_bytes(values[i]));
        py::object bytestostring = TNX_GLOBAL("_bytestostring");
        return to_list(copies, [&](const py::object &b) {
            return user_string_of(b, bytestostring).release().ptr();
        });
    }
    case DataType::unknown:
        break;
    }
    raise_unknown_type(attrname, attrtype);
}

// Unlike the read, this checks the type code before any value is examined. Indices are still
// converted first.
PyObject *settypedattrlist(PyObject *const *args) {
    py::handle obj = args[0], attrname = args[1], attrtype = args[2], indlist = args[3],
               newval = args[4];
    AttrName name(obj, attrname);
    SeqView indices(indlist);
    CBuffer<int> ind(engine_count(indices.size()));
    fill_indices(indices, ind);

    DataType type = data_type_of(attrtype);
    if (type == DataType::unknown) raise_unknown_type(attrname, attrtype);
    // A masked array is read as its data, which hides nothing: one with a
    // masked entry is refused (tnx::dense_data). Testing for one never
    // imports NumPy.
    SeqView values_in(tnx::is_masked_array(newval.ptr()) ? tnx::dense_data(newval)
                                                         : tnx::hold(newval.ptr()));
    // The sizes compared are those read when each view was built. For example, three values for
    // two indices raise ValueError "newval has 3 values for 2 indices" before any value is
    // converted.
    if (values_in.size() != indices.size()) {
        PyErr_Format(PyExc_ValueError, "newval has %zd values for %zd indices", values_in.size(),
                     indices.size());
        throw py::error_already_set();
    }

    switch (type) {
    case DataType::character: {
        CBuffer<char> values(ind.size());
        // Each value must be a one-character str, bytes or bytearray whose code is at most 0xFF.
        fill_values(values_in, values, [](py::object v) { return char_value(v); });
        write_list(obj, attrname, name, ind, values, TNXsetcharattrlist);
        break;
    }
    case DataType::integer: {
        CBuffer<int> values(ind.size());
        // int_value takes ints and __index__ objects, and takes floats only when they are whole.
        // For example, 4.0 is stored as 4, while 4.5 raises AttributeError.
        fill_values(values_in, values, [&](py::object v) { return int_value(v, attrname); });
        write_list(obj, attrname, name, ind, values, TNXsetintattrlist);
        break;
    }
    case DataType::dbl: {
        CBuffer<double> values(ind.size());
        // One bound per call, so TNX.INFINITY is read at most once however many values are
        // infinite.
        InfinityBound bound;
        fill_values(values_in, values, [&](py::object v) { return dbl_value(v, bound); });
        write_list(obj, attrname, name, ind, values, TNXsetdblattrlist);
        break;
    }
    case DataType::string: {
        // The encoded values stay alive in `encoded` while the engine reads them.
        py::object encoded = own(PyList_New(static_cast<Py_ssize_t>(ind.size())));
        py::object stringtobytes = TNX_GLOBAL("_stringtobytes");
        CBuffer<char *> values(ind.size());
        for (std::size_t i = 0; i < ind.size(); ++i) {
            py::object b = engine_string(values_in.item(static_cast<Py_ssize_t>(i)), stringtobytes);
            // The pointer points into the bytes object, which the list then owns. That is why no
            // bytes object can be freed before the engine call. engine_string has already refused
            // embedded NULs and copied any bytearray into bytes.
            values[i] = PyBytes_AS_STRING(b.ptr());
            PyList_SET_ITEM(encoded.ptr(), static_cast<Py_ssize_t>(i), b.release().ptr());
        }
        write_list(obj, attrname, name, ind, values, TNXsetstrattrlist);
        break;
    }
    case DataType::unknown:
        break;
    }
    Py_RETURN_NONE;
}

// ---- over native buffers (exported to the array handles) ----------------------

int read_typed_list(PyObject *obj, PyObject *attrname, int datatype, int *indices, Py_ssize_t n,
                    void *out) {
    // The lambda returns a new reference to None when it succeeds. That reference is released
    // here, and a null result becomes -1.
    PyObject *done = tnx::guarded([&]() -> PyObject * {
        AttrName name(obj, attrname);
        const std::size_t count = engine_count(n);
        // Only int and double codes are served. The engine writes straight into the caller's
        // `out`, which must hold `count` items of the chosen type.
        switch (static_cast<DataType>(datatype)) {
        case DataType::integer:
            call_engine(Direction::read, obj, attrname, name, count, indices,
                        static_cast<int *>(out), TNXgetintattrlist);
            break;
        case DataType::dbl: {
            auto *values = static_cast<double *>(out);
            call_engine(Direction::read, obj, attrname, name, count, indices, values,
                        TNXgetdblattrlist);
            // With nothing read, the TNX constants are not looked up.
            if (count == 0) break;
            const double undefined = tnx_double("UNDEFINED");
            const double infinity = tnx_double("INFINITY");
            // The mapping is done in place in the caller's buffer.
            for (std::size_t i = 0; i < count; ++i)
                values[i] = user_double(values[i], infinity, undefined);
            break;
        }
        default:
            throw py::value_error("typed attribute reads take int and double attributes only");
        }
        Py_RETURN_NONE;
    });
    Py_XDECREF(done);
    return done ? 0 : -1;
}

int write_typed_list(PyObject *obj, PyObject *attrname, int datatype, int *indices, Py_ssize_t n,
                     const double *values) {
    // Every value is converted before the engine is called, so the first bad one leaves the model
    // unwritten. For example, 7.0 becomes 7, while 7.5 or NaN raise AttributeError. A whole number
    // beyond int range, such as 3e10, raises OverflowError.
    PyObject *done = tnx::guarded([&]() -> PyObject * {
        AttrName name(obj, attrname);
        const std::size_t count = engine_count(n);
        switch (static_cast<DataType>(datatype)) {
        case DataType::integer: {
            CBuffer<int> ints(count);
            for (std::size_t i = 0; i < count; ++i) {
                switch (int_from_double(values[i], &ints[i])) {
                case IntFromDouble::ok: break;
                case IntFromDouble::not_integral: raise_takes(attrname, "integer");
                case IntFromDouble::out_of_range:
                    tnx::raise(PyExc_OverflowError, "value too large to convert to int");
                }
            }
            call_engine(Direction::write, obj, attrname, name, count, indices, ints.data(),
                        TNXsetintattrlist);
            break;
        }
        case DataType::dbl: {
            // The caller's values are const, so infinities are mapped in a private copy. With a
            // bound B, -inf is sent as -B.
            CBuffer<double> doubles(count);
            InfinityBound bound;
            for (std::size_t i = 0; i < count; ++i)
                doubles[i] = std::isinf(values[i]) ? engine_double(values[i], bound.get())
                                                   : values[i];
            call_engine(Direction::write, obj, attrname, name, count, indices, doubles.data(),
                        TNXsetdblattrlist);
            break;
        }
        default:
            throw py::value_error("typed attribute writes take int and double attributes only");
        }
        Py_RETURN_NONE;
    });
    Py_XDECREF(done);
    return done ? 0 : -1;
}

}  // namespace propaccess
