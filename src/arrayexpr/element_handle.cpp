// The shared members of the element handles: list conversion, indexing, the
// NumPy vocabulary and the element indices.
#include "element_handle.h"

#include <array>
#include <cstring>
#include <optional>

#include "arrays/array_views.h"
#include "arrays/operand_fit.h"
#include "runtime/class_factory.h"
#include "runtime/lazy_modules.h"
#include "runtime/nucleus_layout.h"

namespace arrayexpr::handle {

using namespace pybind11::literals;
using tnx::get_attr;
using tnx::is_instance;
using tnx::own;

namespace {

PyObject *name_of(const char *text) { return tnx::interned(text); }

py::object element_class(const Traits &t) {
    return tnx::global_object(name_of(t.element_class));
}

// The ValueError of fromlist for a cell that is not an element.
[[noreturn]] void raise_not_element(const Traits &t, py::handle cell) {
    py::object text = own(PyObject_Format(cell.ptr(), nullptr));
    tnx::raise(PyExc_ValueError, "%s%U' is not valid input", t.fromlist_head, text.ptr());
}

// Every element must belong to the model of the first, so that the
// handle's attribute calls never reach another model's elements.
void check_one_model(const Traits &t, const std::vector<py::object> &cells) {
    if (cells.empty()) return;
    py::object model = get_attr(cells.front(), TNX_NAME("_cmodel"));
    for (const py::object &cell : cells) {
        if (get_attr(cell, TNX_NAME("_cmodel")).is(model)) continue;
        py::object text = own(PyObject_Format(cell.ptr(), nullptr));
        tnx::raise(PyExc_ValueError,
                   "%s.fromlist expects elements of one model, '%U' belongs to another model",
                   t.class_name, text.ptr());
    }
}

// The object array of fromlist: numpy.array(list, dtype="O"), every cell an
// element of one model. A list of elements only (the common case) is copied
// natively from a snapshot, so an instance check cannot change what is
// copied.
py::object fromlist_array(const Traits &t, py::handle items) {
    py::object cls = element_class(t);
    std::vector<py::object> cells;
    if (PyList_Check(items.ptr())) {
        py::object snapshot = own(PySequence_Tuple(items.ptr()));
        cells.reserve(static_cast<size_t>(PyTuple_GET_SIZE(snapshot.ptr())));
        for (py::handle item : py::reinterpret_borrow<py::tuple>(snapshot)) {
            if (!is_instance(item, cls)) break;
            cells.push_back(tnx::hold(item.ptr()));
        }
        if (cells.size() == static_cast<size_t>(PyTuple_GET_SIZE(snapshot.ptr()))) {
            check_one_model(t, cells);
            return object_array_of(snapshot);
        }
        cells.clear();
    }
    py::object arr = tnx::numpy().attr("array")(items, "dtype"_a = "O");
    {
        tnx::ObjectArrayView view(arr.ptr());
        cells.reserve(static_cast<size_t>(view.size()));
        for (PyObject *cell : view) cells.push_back(tnx::hold(cell));
    }
    for (const py::object &cell : cells)
        if (!is_instance(cell, cls)) raise_not_element(t, cell);
    check_one_model(t, cells);
    return arr;
}

// Reads the index attribute of cells. For a cell of the exact element class
// (an immutable type, so what its lookup finds cannot change) whose
// attribute is a data descriptor, every lookup ends in the descriptor's
// getter, since an instance dict cannot shadow a data descriptor; the getter
// is then called directly, the descriptor being found once per call of the
// walk. Every other cell takes the ordinary attribute lookup.
class IndexReader {
public:
    explicit IndexReader(const Traits &t) : name_(name_of(t.index_attr)) {
        PyObject *cls = tnx::lookup_global(name_of(t.element_class));
        if (!cls) PyErr_Clear();  // unbound: every cell takes the ordinary lookup
        element_type_ = py::reinterpret_steal<py::object>(cls);
    }

    py::object read(PyObject *cell) {
        if (Py_TYPE(cell) != reinterpret_cast<PyTypeObject *>(element_type_.ptr()))
            return get_attr(cell, name_);
        if (!resolved_) resolve();
        if (getter_) return own(getter_(descr_.ptr(), cell, element_type_.ptr()));
        return get_attr(cell, name_);
    }

    // The index of a cell of the element class that _nucleus made, read
    // from its field as that class's own descriptor reads it; false for any
    // other cell.
    bool read_field(PyObject *cell, std::int32_t &value) {
        if (Py_TYPE(cell) != reinterpret_cast<PyTypeObject *>(element_type_.ptr())) return false;
        if (!resolved_) resolve();
        if (!field_read_) return false;
        value = reinterpret_cast<const TnxElementObject *>(cell)->index;
        return true;
    }

private:
    void resolve() {
        resolved_ = true;
        auto *type = reinterpret_cast<PyTypeObject *>(element_type_.ptr());
        if (!PyType_Check(element_type_.ptr()) ||
            !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
            return;
        // The type's own lookup hands back a data descriptor found in its
        // dictionaries as the descriptor itself.
        PyObject *descr = PyObject_GetAttr(element_type_.ptr(), name_);
        if (!descr) {
            PyErr_Clear();
            return;
        }
        descr_ = own(descr);
        if (PyDescr_IsData(descr) && Py_TYPE(descr)->tp_descr_get &&
            (PyObject_TypeCheck(descr, &PyGetSetDescr_Type) ||
             PyObject_TypeCheck(descr, &PyMemberDescr_Type)))
            getter_ = Py_TYPE(descr)->tp_descr_get;
        // The element classes of _nucleus: static types of that module whose
        // index attribute is their own getset descriptor.
        if (Py_IS_TYPE(descr, &PyGetSetDescr_Type) &&
            reinterpret_cast<PyDescrObject *>(descr)->d_type == type &&
            !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
            type->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(TnxElementObject))) {
            py::object module = own(PyObject_GetAttrString(element_type_.ptr(), "__module__"));
            field_read_ = PyUnicode_Check(module.ptr()) &&
                          PyUnicode_CompareWithASCIIString(module.ptr(), "tarnexpy") == 0;
        }
    }

    PyObject *name_;
    py::object element_type_;
    py::object descr_;
    descrgetfunc getter_ = nullptr;
    bool field_read_ = false;
    bool resolved_ = false;
};

// An element index as an int that fits int32.
std::int32_t int32_index(py::handle item) {
    py::object index = tnx::hold(item.ptr());
    if (!PyLong_CheckExact(index.ptr())) index = own(PyNumber_Index(index.ptr()));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || n < INT32_MIN || n > INT32_MAX)
        tnx::raise(PyExc_OverflowError, "Python integer %S out of bounds for int32", index.ptr());
    return static_cast<std::int32_t>(n);
}

// The element index of one cell: its index attribute.
std::int32_t element_index(IndexReader &reader, PyObject *borrowed_cell) {
    // The read may run Python code that overwrites the cell; hold it.
    py::object cell = tnx::hold(borrowed_cell);
    return int32_index(reader.read(cell.ptr()));
}

// visit(cell) for every cell in C order: through the buffer of an array of
// objects (whose view keeps NumPy from resizing it while cells are read),
// otherwise item by item from the array's flat iterator.
template <class Visit>
void for_each_element(py::handle elements, Visit &&visit) {
    if (tnx::exports_objects(elements.ptr(), false)) {
        tnx::ObjectArrayView cells(elements.ptr());
        tnx::walk_c_order<1>(cells.shape(), {cells.data()}, {cells.strides()},
                             [&](const std::array<char *, 1> &p) {
                                 visit(tnx::ObjectArrayView::cell(p[0]));
                             });
        return;
    }
    py::object items = own(PyObject_GetIter(get_attr(elements, TNX_NAME("flat")).ptr()));
    while (PyObject *item = PyIter_Next(items.ptr())) {
        py::object held = own(item);
        visit(held.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------

py::object elements_of(const Traits &t, py::handle self) {
    return get_attr(self, name_of(t.array_field));
}

py::object new_handle(const Traits &t, py::handle arr) {
    return tnx::call(tnx::global_object(name_of(t.class_name)), arr);
}

py::object object_array_of(py::handle tuple) {
    const tnx::Index n = PyTuple_GET_SIZE(tuple.ptr());
    py::object arr = tnx::new_object_array(std::span<const tnx::Index>(&n, 1));
    tnx::ObjectArrayView slots(arr.ptr(), true);
    slots.fill([&](tnx::Index i) { return tnx::hold(PyTuple_GET_ITEM(tuple.ptr(), i)); });
    return arr;
}

py::object first_model(py::handle elements) {
    py::object first;
    if (tnx::exports_objects(elements.ptr(), false)) {
        tnx::ObjectArrayView cells(elements.ptr());
        if (cells.size() == 0) return py::none();
        first = tnx::hold(cells[0]);
    } else {
        // Any other dtype: the first item of the array's flat iterator, as
        // the array gives it (an empty array has none).
        if (!tnx::compare(get_attr(elements, TNX_NAME("size")), py::int_(0), Py_GT))
            return py::none();
        py::object items = own(PyObject_GetIter(get_attr(elements, TNX_NAME("flat")).ptr()));
        PyObject *item = PyIter_Next(items.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        first = own(item);
    }
    return get_attr(first, TNX_NAME("_cmodel"));
}

std::vector<std::int32_t> element_indices(const Traits &t, py::handle elements) {
    std::vector<std::int32_t> indices;
    if (tnx::exports_objects(elements.ptr(), false))
        indices.reserve(static_cast<size_t>(tnx::ObjectArrayView(elements.ptr()).size()));
    std::optional<IndexReader> reader;
    for_each_element(elements, [&](PyObject *cell) {
        if (!reader) reader.emplace(t);
        std::int32_t index;
        if (!reader->read_field(cell, index)) index = element_index(*reader, cell);
        indices.push_back(index);
    });
    return indices;
}

bool keeps_member(const Traits &t, py::handle self, const char *name) {
    // A call of the member finds an entry of the instance's own dictionary
    // first.
    if (tnx::instance_shadows_member(self.ptr(), name_of(name))) return false;
    py::object module_class = tnx::global_object(name_of(t.class_name));
    PyObject *cls = module_class.ptr();
    auto *type = Py_TYPE(self.ptr());
    if (reinterpret_cast<PyObject *>(type) == cls) return true;
    if (!PyType_Check(cls)) return false;
    py::object found = tnx::type_lookup(type, name_of(name));
    return found &&
           found.is(tnx::type_lookup(reinterpret_cast<PyTypeObject *>(cls), name_of(name)));
}

std::vector<std::int32_t> handle_indices(const Traits &t, py::handle self) {
    if (keeps_member(t, self, "_idxarr")) return element_indices(t, elements_of(t, self));
    py::object idxarr = tnx::call_method(self, TNX_NAME("_idxarr"));
    py::object items = own(PySequence_List(get_attr(idxarr, TNX_NAME("flat")).ptr()));
    std::vector<std::int32_t> indices;
    indices.reserve(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k)
        indices.push_back(int32_index(PyList_GET_ITEM(items.ptr(), k)));
    return indices;
}

py::object index_array(py::handle elements, const std::vector<std::int32_t> &indices) {
    py::handle np = tnx::numpy();
    py::object result = np.attr("empty_like")(elements, "dtype"_a = np.attr("int32"));
    tnx::TypedArrayView<std::int32_t> out(result.ptr(), true);
    if (out.size() != static_cast<tnx::Index>(indices.size()))
        tnx::raise(PyExc_ValueError, "%zd element indices for %zd elements", indices.size(),
                   out.size());
    size_t k = 0;
    // empty_like keeps the element array's memory order, so walk by strides.
    tnx::walk_c_order<1>(out.shape(), {out.data()}, {out.strides()},
                         [&](const std::array<char *, 1> &p) {
                             std::memcpy(p[0], &indices[k++], sizeof(std::int32_t));
                         });
    return result;
}

// ---- members -----------------------------------------------------------------------

py::object fromlist_static(const Traits &t, PyObject *const *args) {
    return new_handle(t, fromlist_array(t, args[0]));
}

py::object fromlist_classmethod(const Traits &t, PyObject *const *args) {
    return tnx::call(args[0], fromlist_array(t, args[1]));
}

py::object getitem(const Traits &t, PyObject *const *args) {
    py::object selected = own(PyObject_GetItem(elements_of(t, args[0]).ptr(), args[1]));
    // One integer per axis selects the element itself; keep it as a 0-d array.
    if (is_instance(selected, element_class(t))) selected = tnx::numpy().attr("array")(selected);
    return new_handle(t, selected);
}

py::object item(const Traits &t, PyObject *const *args) {
    return tnx::call_method(elements_of(t, args[0]), TNX_NAME("item"));
}

py::object tolist(const Traits &t, PyObject *const *args) {
    return tnx::call_method(elements_of(t, args[0]), TNX_NAME("tolist"));
}

py::object shape(const Traits &t, PyObject *const *args) {
    return tnx::data_shape(elements_of(t, args[0]), t.array_what);
}

py::object ndim(const Traits &t, PyObject *const *args) {
    return get_attr(elements_of(t, args[0]), TNX_NAME("ndim"));
}

py::object size(const Traits &t, PyObject *const *args) {
    return get_attr(elements_of(t, args[0]), TNX_NAME("size"));
}

py::object type_name(const Traits &t, PyObject *const *) { return py::str(t.class_name); }

py::object type_enum(const Traits &t, PyObject *const *) { return py::int_(t.owner_kind); }

py::object idxarr(const Traits &t, PyObject *const *args) {
    py::object elements = elements_of(t, args[0]);
    return index_array(elements, element_indices(t, elements));
}

}  // namespace arrayexpr::handle
