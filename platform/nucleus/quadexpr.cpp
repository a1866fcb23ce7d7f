// The scalar quadratic expression type QuadExpr.
#include "nucleus.h"

namespace nucleus {

namespace {

using Self = TnxQuadExprObject;
Self *self_of(PyObject *o) { return reinterpret_cast<Self *>(o); }

QuadTerms whole(PyObject *self) {
    QuadTerms t;
    read_quadexpr(self, 1.0, t);
    return t;
}

[[noreturn]] void refuse_delete(const char *name) {
    throw py::type_error(std::string("cannot delete QuadExpr.") + name);
}

// The linear part as a live LinExpr, made anew when the field is empty.
PyObject *live_linexpr(PyObject *self) {
    PyObject *&field = self_of(self)->linexpr;
    if (!field || field == Py_None) replace_field(field, make_linexpr(LinTerms()));
    if (!is_linexpr(field)) throw py::type_error("QuadExpr.linexpr must be a LinExpr");
    return field;
}

PyObject *live_list(PyObject *&field, const char *name) {
    if (!field || field == Py_None) replace_field(field, steal(PyList_New(0)));
    if (!PyList_Check(field))
        throw py::type_error(std::string("QuadExpr.") + name + " must be a list");
    return field;
}

void extend(PyObject *&field, const char *name, py::object items) {
    py::object list = borrow(live_list(field, name));
    Py_ssize_t end = PyList_GET_SIZE(list.ptr());
    if (PyList_SetSlice(list.ptr(), end, end, items.ptr()) < 0) throw py::error_already_set();
}

Py_ssize_t term_index(PyObject *arg, PyObject *list, const char *method) {
    if (!PyIndex_Check(arg)) throw py::type_error(std::string(method) + ": index must be an int");
    Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t n = list && PyList_Check(list) ? PyList_GET_SIZE(list) : 0;
    if (i < 0 || i >= n) throw py::index_error(std::string(method) + ": index out of range");
    return i;
}

PyObject *list_item(PyObject *arg, PyObject *field, const char *method) {
    py::object list = borrow(field ? field : Py_None);
    Py_ssize_t i = term_index(arg, list.ptr(), method);
    return Py_NewRef(PyList_GET_ITEM(list.ptr(), i));
}

// ---- slots ------------------------------------------------------------------

PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    return guard([&] {
        py::object lin = make_linexpr(LinTerms());
        py::object coeffs = steal(PyList_New(0));
        py::object vars1 = steal(PyList_New(0));
        py::object vars2 = steal(PyList_New(0));
        py::object self = steal(type->tp_alloc(type, 0));
        Self *qe = self_of(self.ptr());
        qe->linexpr = lin.release().ptr();
        qe->coeffs = coeffs.release().ptr();
        qe->vars1 = vars1.release().ptr();
        qe->vars2 = vars2.release().ptr();
        qe->cont_ref = py::none().release().ptr();
        return self.release().ptr();
    });
}

int tp_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard_int([&] {
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
            throw py::type_error("QuadExpr() takes no keyword arguments");
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs > 1)
            throw py::type_error("QuadExpr() takes at most 1 argument (" +
                                 std::to_string(nargs) + " given)");
        QuadTerms t;
        if (nargs == 1) {
            PyObject *arg = PyTuple_GET_ITEM(args, 0);
            Kind kind = classify(arg);
            if (kind != Kind::Quad && kind != Kind::Lin)
                throw py::type_error(std::string("QuadExpr() cannot be built from a '") +
                                     Py_TYPE(arg)->tp_name + "' object");
            read_operand(arg, kind, 1.0, t);
        }
        store_quadexpr(self, t);
        return 0;
    });
}

int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    Self *qe = self_of(self);
    Py_VISIT(qe->linexpr);
    Py_VISIT(qe->coeffs);
    Py_VISIT(qe->vars1);
    Py_VISIT(qe->vars2);
    Py_VISIT(qe->cont_ref);
    return 0;
}

int tp_clear(PyObject *self) {
    Self *qe = self_of(self);
    Py_CLEAR(qe->linexpr);
    Py_CLEAR(qe->coeffs);
    Py_CLEAR(qe->vars1);
    Py_CLEAR(qe->vars2);
    Py_CLEAR(qe->cont_ref);
    return 0;
}

void tp_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    tp_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject *tp_str(PyObject *self) {
    return guard([&] { return steal(PyUnicode_FromString(term_text(whole(self)).c_str())).release().ptr(); });
}

PyObject *tp_repr(PyObject *self) {
    return guard([&] {
        std::string text = "<tarnexpy.QuadExpr: " + term_text(whole(self)) + ">";
        return steal(PyUnicode_FromString(text.c_str())).release().ptr();
    });
}

// ---- methods ----------------------------------------------------------------

PyObject *copy(PyObject *self, PyObject *) {
    return guard([&] { return make_quadexpr(whole(self)).release().ptr(); });
}

PyObject *clear(PyObject *self, PyObject *) {
    return guard([&] {
        store_quadexpr(self, QuadTerms());
        Py_RETURN_NONE;
    });
}

PyObject *normalize(PyObject *self, PyObject *) {
    return guard([&] {
        QuadTerms t = whole(self);
        normalize_terms(t);
        store_quadexpr(self, t);
        Py_RETURN_NONE;
    });
}

bool is_set(PyObject *cont_ref) { return cont_ref && cont_ref != Py_None; }

PyObject *flatten(PyObject *self, PyObject *) {
    return guard([&] {
        Self *qe = self_of(self);
        bool nested = is_set(qe->cont_ref) ||
                      (qe->linexpr && is_linexpr(qe->linexpr) &&
                       is_set(reinterpret_cast<TnxLinExprObject *>(qe->linexpr)->cont_ref));
        if (nested) store_quadexpr(self, whole(self));
        Py_RETURN_NONE;
    });
}

PyObject *add(PyObject *self, PyObject *other) {
    return guard([&] {
        Kind kind = classify(other);
        if (kind != Kind::Quad && kind != Kind::Lin)
            throw py::type_error(std::string("QuadExpr.add() needs a QuadExpr or LinExpr, not '") +
                                 Py_TYPE(other)->tp_name + "'");
        QuadTerms t;  // read completely first: other may be self
        read_operand(other, kind, 1.0, t);
        py::object hold = borrow(self);
        py::object lin = borrow(live_linexpr(self));
        append_linexpr(lin.ptr(), t.lin);
        Self *qe = self_of(self);
        extend(qe->coeffs, "coeffs", float_list(t.coeffs));
        extend(qe->vars1, "vars1", object_list(t.vars1));
        extend(qe->vars2, "vars2", object_list(t.vars2));
        Py_RETURN_NONE;
    });
}

PyObject *mul(PyObject *self, PyObject *factor) {
    return guard([&] {
        if (classify(factor) != Kind::Number)
            throw py::type_error("QuadExpr._mul() needs a number");
        QuadTerms t;
        read_quadexpr(self, to_double(factor), t);
        store_quadexpr(self, t);
        Py_RETURN_NONE;
    });
}

PyObject *get_linexpr(PyObject *self, PyObject *) {
    return guard([&] { return Py_NewRef(live_linexpr(self)); });
}

PyObject *get_value(PyObject *self, PyObject *) {
    return guard([&] { return PyFloat_FromDouble(quad_value(whole(self))); });
}

PyObject *size(PyObject *self, PyObject *) {
    PyObject *coeffs = self_of(self)->coeffs;
    return PyLong_FromSsize_t(coeffs && PyList_Check(coeffs) ? PyList_GET_SIZE(coeffs) : 0);
}

PyObject *get_coeff(PyObject *self, PyObject *arg) {
    return guard([&] {
        py::object c = steal(list_item(arg, self_of(self)->coeffs, "QuadExpr.getCoeff()"));
        return PyFloat_FromDouble(to_double(c.ptr()));
    });
}

PyObject *get_var1(PyObject *self, PyObject *arg) {
    return guard([&] { return list_item(arg, self_of(self)->vars1, "QuadExpr.getVar1()"); });
}

PyObject *get_var2(PyObject *self, PyObject *arg) {
    return guard([&] { return list_item(arg, self_of(self)->vars2, "QuadExpr.getVar2()"); });
}

PyMethodDef methods[] = {
    {"copy", copy, METH_NOARGS, "copy()\n--\n\nAn independent copy, linear part included."},
    {"clear", clear, METH_NOARGS, "clear()\n--\n\nMakes this the zero expression."},
    {"_normalize", normalize, METH_NOARGS,
     "_normalize()\n--\n\nCanonical form in place: the linear part as LinExpr._normalize,\n"
     "one quadratic term per unordered variable pair (oriented as it first\n"
     "occurs), in the order of first occurrence, zero terms dropped."},
    {"_flatten", flatten, METH_NOARGS,
     "_flatten()\n--\n\nFolds cont_ref into the lists and the linear part."},
    {"add", add, METH_O, "add(qe)\n--\n\nAdds the whole of qe (or of a LinExpr)."},
    {"_mul", mul, METH_O, "_mul(c)\n--\n\nMultiplies the expression by the number c."},
    {"getLinExpr", get_linexpr, METH_NOARGS, "getLinExpr()\n--\n\nThe live linear part."},
    {"getValue", get_value, METH_NOARGS,
     "getValue()\n--\n\nValue under the current solution (TarnexError without one)."},
    {"size", size, METH_NOARGS, "size()\n--\n\nNumber of stored quadratic terms."},
    {"getCoeff", get_coeff, METH_O, "getCoeff(i)\n--\n\nCoefficient of quadratic term i."},
    {"getVar1", get_var1, METH_O, "getVar1(i)\n--\n\nFirst variable of quadratic term i."},
    {"getVar2", get_var2, METH_O, "getVar2(i)\n--\n\nSecond variable of quadratic term i."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- fields -----------------------------------------------------------------

PyObject *get_linexpr_field(PyObject *self, void *) { return get_linexpr(self, nullptr); }

int set_linexpr_field(PyObject *self, PyObject *value, void *) {
    return guard_int([&] {
        if (!value) refuse_delete("linexpr");
        if (value != Py_None && !is_linexpr(value))
            throw py::type_error("QuadExpr.linexpr must be a LinExpr or None");
        replace_field(self_of(self)->linexpr,
                      value == Py_None ? make_linexpr(LinTerms()) : borrow(value));
        return 0;
    });
}

const char *list_name(std::ptrdiff_t offset) {
    return offset == offsetof(Self, coeffs)  ? "coeffs"
           : offset == offsetof(Self, vars1) ? "vars1"
                                             : "vars2";
}

PyObject *&field_at(PyObject *self, void *closure) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) +
                                          reinterpret_cast<std::ptrdiff_t>(closure));
}

PyObject *get_list_field(PyObject *self, void *closure) {
    return guard([&] {
        auto offset = reinterpret_cast<std::ptrdiff_t>(closure);
        return Py_NewRef(live_list(field_at(self, closure), list_name(offset)));
    });
}

int set_list_field(PyObject *self, PyObject *value, void *closure) {
    return guard_int([&] {
        const char *name = list_name(reinterpret_cast<std::ptrdiff_t>(closure));
        if (!value) refuse_delete(name);
        if (value != Py_None && !PyList_Check(value))
            throw py::type_error(std::string("QuadExpr.") + name + " must be a list or None, not '" +
                                 Py_TYPE(value)->tp_name + "'");
        replace_field(field_at(self, closure),
                      value == Py_None ? steal(PyList_New(0)) : borrow(value));
        return 0;
    });
}

PyObject *get_cont_ref(PyObject *self, void *) {
    PyObject *cont = self_of(self)->cont_ref;
    return Py_NewRef(cont ? cont : Py_None);
}

int set_cont_ref(PyObject *self, PyObject *value, void *) {
    return guard_int([&] {
        if (!value) refuse_delete("cont_ref");
        if (value != Py_None && !is_quadexpr(value))
            throw py::type_error("QuadExpr.cont_ref must be None or a QuadExpr");
        if (chain_reaches(value, self, &QuadExprType))
            throw py::value_error("QuadExpr.cont_ref would form a cycle");
        replace_field(self_of(self)->cont_ref, borrow(value));
        return 0;
    });
}

PyGetSetDef getset[] = {
    {"linexpr", get_linexpr_field, set_linexpr_field, "The linear part (a LinExpr).", nullptr},
    {"coeffs", get_list_field, set_list_field, "Coefficients of the quadratic terms.",
     reinterpret_cast<void *>(offsetof(Self, coeffs))},
    {"vars1", get_list_field, set_list_field, "First variables of the quadratic terms.",
     reinterpret_cast<void *>(offsetof(Self, vars1))},
    {"vars2", get_list_field, set_list_field, "Second variables of the quadratic terms.",
     reinterpret_cast<void *>(offsetof(Self, vars2))},
    {"cont_ref", get_cont_ref, set_cont_ref,
     "None, or a QuadExpr whose value is part of this one.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject QuadExprType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "tarnexpy.QuadExpr";
    t.tp_basicsize = sizeof(TnxQuadExprObject);
    t.tp_dealloc = tp_dealloc;
    t.tp_repr = tp_repr;
    t.tp_as_number = &expr_number_methods;
    t.tp_str = tp_str;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "QuadExpr(), QuadExpr(qe), QuadExpr(le)\n\n"
              "A quadratic expression: linexpr + sum of coeffs[k] * vars1[k] * vars2[k].";
    t.tp_traverse = tp_traverse;
    t.tp_clear = tp_clear;
    t.tp_richcompare = expr_richcompare;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = tp_init;
    t.tp_new = tp_new;
    return t;
}();

void ready_quadexpr(PyObject *module) {
    if (PyType_Ready(&QuadExprType) < 0) throw py::error_already_set();
    if (PyModule_AddObjectRef(module, "QuadExpr", reinterpret_cast<PyObject *>(&QuadExprType)) < 0)
        throw py::error_already_set();
}

}  // namespace nucleus
