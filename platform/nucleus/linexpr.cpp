// The scalar linear expression type LinExpr.
#include "nucleus.h"

namespace nucleus {

namespace {

using Self = TnxLinExprObject;
Self *self_of(PyObject *o) { return reinterpret_cast<Self *>(o); }

LinTerms whole(PyObject *self) {
    LinTerms t;
    read_linexpr(self, 1.0, t);
    return t;
}

// A list field that is a list again, for code that appends to it.
PyObject *live_list(PyObject *&field, const char *name) {
    if (!field || field == Py_None) replace_field(field, steal(PyList_New(0)));
    if (!PyList_Check(field))
        throw py::type_error(std::string("LinExpr.") + name + " must be a list");
    return field;
}

// Converts one or two sequences (lists, tuples, 1-D NumPy arrays, ...) to
// owned lists.
py::object as_list(PyObject *seq, const char *what) {
    if (PyList_Check(seq) || PyTuple_Check(seq))
        return steal(PySequence_List(seq));
    if (PyObject_HasAttrString(seq, "tolist")) {
        py::object list = steal(PyObject_CallMethod(seq, "tolist", nullptr));
        if (PyList_Check(list.ptr())) return list;
    }
    if (PyUnicode_Check(seq) || !PySequence_Check(seq))
        throw py::type_error(std::string("LinExpr: ") + what + " must be a sequence, not '" +
                             Py_TYPE(seq)->tp_name + "'");
    return steal(PySequence_List(seq));
}

LinTerms terms_from_sequences(PyObject *coeff_seq, PyObject *var_seq) {
    py::object coeffs = as_list(coeff_seq, "coeffs");
    py::object vars = as_list(var_seq, "vars");
    Py_ssize_t n = PyList_GET_SIZE(coeffs.ptr());
    if (n != PyList_GET_SIZE(vars.ptr()))
        throw py::value_error("LinExpr: coeffs and vars differ in length (" + std::to_string(n) +
                              " and " + std::to_string(PyList_GET_SIZE(vars.ptr())) + ")");
    LinTerms t;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(vars.ptr(), i);
        if (!is_var(v))
            throw py::type_error(std::string("LinExpr: vars[") + std::to_string(i) +
                                 "] is a '" + Py_TYPE(v)->tp_name + "' object, not a Var");
        PyObject *c = PyList_GET_ITEM(coeffs.ptr(), i);
        if (classify(c) != Kind::Number)
            throw py::type_error(std::string("LinExpr: coeffs[") + std::to_string(i) +
                                 "] is a '" + Py_TYPE(c)->tp_name + "' object, not a number");
        t.add_term(to_double(c), v);
    }
    return t;
}

LinTerms terms_from_args(PyObject *args) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    LinTerms t;
    if (nargs == 0) return t;
    PyObject *a = PyTuple_GET_ITEM(args, 0);
    if (nargs == 1) {
        switch (classify(a)) {
        case Kind::Number: t.constant = to_double(a); return t;
        case Kind::Var: t.add_term(1.0, a); return t;
        case Kind::Lin: read_linexpr(a, 1.0, t); return t;
        default:
            throw py::type_error(std::string("LinExpr() cannot be built from a '") +
                                 Py_TYPE(a)->tp_name + "' object");
        }
    }
    if (nargs == 2) {
        PyObject *b = PyTuple_GET_ITEM(args, 1);
        if (classify(a) == Kind::Number) {
            if (!is_var(b)) throw py::type_error("LinExpr(coeff, var): var must be a Var");
            t.add_term(to_double(a), b);
            return t;
        }
        return terms_from_sequences(a, b);
    }
    throw py::type_error("LinExpr() takes at most 2 arguments (" + std::to_string(nargs) +
                         " given)");
}

Py_ssize_t term_index(PyObject *arg, PyObject *list, const char *method) {
    if (!PyIndex_Check(arg)) throw py::type_error(std::string(method) + ": index must be an int");
    Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    Py_ssize_t n = list && PyList_Check(list) ? PyList_GET_SIZE(list) : 0;
    if (i < 0 || i >= n) throw py::index_error(std::string(method) + ": index out of range");
    return i;
}

}  // namespace

void append_linexpr(PyObject *self, const LinTerms &t) {
    py::object hold = borrow(self);
    py::object coeffs = borrow(live_list(self_of(self)->coeffs, "coeffs"));
    py::object vars = borrow(live_list(self_of(self)->vars, "vars"));
    py::object new_coeffs = float_list(t.coeffs);
    py::object new_vars = object_list(t.vars);
    Py_ssize_t end = PyList_GET_SIZE(coeffs.ptr());
    if (PyList_SetSlice(coeffs.ptr(), end, end, new_coeffs.ptr()) < 0)
        throw py::error_already_set();
    end = PyList_GET_SIZE(vars.ptr());
    if (PyList_SetSlice(vars.ptr(), end, end, new_vars.ptr()) < 0) throw py::error_already_set();
    self_of(self)->constant += t.constant;
}

namespace {

// ---- slots ------------------------------------------------------------------

PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    return guard([&] {
        py::object coeffs = steal(PyList_New(0));
        py::object vars = steal(PyList_New(0));
        py::object self = steal(type->tp_alloc(type, 0));
        Self *le = self_of(self.ptr());
        le->constant = 0.0;
        le->coeffs = coeffs.release().ptr();
        le->vars = vars.release().ptr();
        le->cont_ref = py::none().release().ptr();
        return self.release().ptr();
    });
}

int tp_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard_int([&] {
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
            throw py::type_error("LinExpr() takes no keyword arguments");
        store_linexpr(self, terms_from_args(args));
        return 0;
    });
}

int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(self_of(self)->coeffs);
    Py_VISIT(self_of(self)->vars);
    Py_VISIT(self_of(self)->cont_ref);
    return 0;
}

int tp_clear(PyObject *self) {
    Py_CLEAR(self_of(self)->coeffs);
    Py_CLEAR(self_of(self)->vars);
    Py_CLEAR(self_of(self)->cont_ref);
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
        std::string text = "<tarnexpy.LinExpr: " + term_text(whole(self)) + ">";
        return steal(PyUnicode_FromString(text.c_str())).release().ptr();
    });
}

// ---- methods ----------------------------------------------------------------

PyObject *copy(PyObject *self, PyObject *) {
    return guard([&] { return make_linexpr(whole(self)).release().ptr(); });
}

PyObject *clear(PyObject *self, PyObject *) {
    return guard([&] {
        store_linexpr(self, LinTerms());
        Py_RETURN_NONE;
    });
}

PyObject *normalize(PyObject *self, PyObject *) {
    return guard([&] {
        LinTerms t = whole(self);
        normalize_terms(t);
        store_linexpr(self, t);
        Py_RETURN_NONE;
    });
}

PyObject *flatten(PyObject *self, PyObject *) {
    return guard([&] {
        PyObject *cont = self_of(self)->cont_ref;
        if (cont && cont != Py_None) store_linexpr(self, whole(self));
        Py_RETURN_NONE;
    });
}

PyObject *add(PyObject *self, PyObject *other) {
    return guard([&] {
        if (!is_linexpr(other))
            throw py::type_error(std::string("LinExpr.add() needs a LinExpr, not '") +
                                 Py_TYPE(other)->tp_name + "'");
        LinTerms t;  // read completely first: other may be self
        read_linexpr(other, 1.0, t);
        append_linexpr(self, t);
        Py_RETURN_NONE;
    });
}

PyObject *mul(PyObject *self, PyObject *factor) {
    return guard([&] {
        if (classify(factor) != Kind::Number)
            throw py::type_error("LinExpr._mul() needs a number");
        LinTerms t;
        read_linexpr(self, to_double(factor), t);
        store_linexpr(self, t);
        Py_RETURN_NONE;
    });
}

PyObject *get_value(PyObject *self, PyObject *) {
    return guard([&] { return PyFloat_FromDouble(linear_value(whole(self))); });
}

PyObject *get_constant(PyObject *self, PyObject *) {
    return guard([&] { return PyFloat_FromDouble(whole(self).constant); });
}

PyObject *size(PyObject *self, PyObject *) {
    return guard([&] {
        PyObject *coeffs = self_of(self)->coeffs;
        return PyLong_FromSsize_t(coeffs && PyList_Check(coeffs) ? PyList_GET_SIZE(coeffs) : 0);
    });
}

PyObject *get_coeff(PyObject *self, PyObject *arg) {
    return guard([&] {
        py::object coeffs = borrow(self_of(self)->coeffs ? self_of(self)->coeffs : Py_None);
        Py_ssize_t i = term_index(arg, coeffs.ptr(), "LinExpr.getCoeff()");
        py::object c = borrow(PyList_GET_ITEM(coeffs.ptr(), i));
        return PyFloat_FromDouble(to_double(c.ptr()));
    });
}

PyObject *get_var(PyObject *self, PyObject *arg) {
    return guard([&] {
        py::object vars = borrow(self_of(self)->vars ? self_of(self)->vars : Py_None);
        Py_ssize_t i = term_index(arg, vars.ptr(), "LinExpr.getVar()");
        return Py_NewRef(PyList_GET_ITEM(vars.ptr(), i));
    });
}

PyMethodDef methods[] = {
    {"copy", copy, METH_NOARGS, "copy()\n--\n\nAn independent copy of the expression."},
    {"clear", clear, METH_NOARGS, "clear()\n--\n\nMakes this the zero expression."},
    {"_normalize", normalize, METH_NOARGS,
     "_normalize()\n--\n\nCanonical form in place: one term per variable, in the order\n"
     "of first occurrence, coefficients summed, zero terms dropped,\ncont_ref folded in."},
    {"_flatten", flatten, METH_NOARGS,
     "_flatten()\n--\n\nFolds cont_ref into the lists and the constant."},
    {"add", add, METH_O, "add(le)\n--\n\nAdds the whole of le to this expression."},
    {"_mul", mul, METH_O, "_mul(c)\n--\n\nMultiplies the expression by the number c."},
    {"getValue", get_value, METH_NOARGS,
     "getValue()\n--\n\nValue under the current solution (TarnexError without one)."},
    {"getConstant", get_constant, METH_NOARGS, "getConstant()\n--\n\nThe constant term."},
    {"size", size, METH_NOARGS, "size()\n--\n\nNumber of stored terms."},
    {"getCoeff", get_coeff, METH_O, "getCoeff(i)\n--\n\nCoefficient of stored term i."},
    {"getVar", get_var, METH_O, "getVar(i)\n--\n\nVariable of stored term i."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- fields -----------------------------------------------------------------

[[noreturn]] void refuse_delete(const char *name) {
    throw py::type_error(std::string("cannot delete LinExpr.") + name);
}

PyObject *get_constant_field(PyObject *self, void *) {
    return PyFloat_FromDouble(self_of(self)->constant);
}

int set_constant_field(PyObject *self, PyObject *value, void *) {
    return guard_int([&] {
        if (!value) refuse_delete("constant");
        if (classify(value) != Kind::Number) throw py::type_error("LinExpr.constant must be a number");
        self_of(self)->constant = to_double(value);
        return 0;
    });
}

// The list fields: offset of the field in the object.
PyObject *get_list_field(PyObject *self, void *closure) {
    return guard([&] {
        auto &field = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) +
                                                     reinterpret_cast<std::ptrdiff_t>(closure));
        if (!field) replace_field(field, steal(PyList_New(0)));
        return Py_NewRef(field);
    });
}

int set_list_field(PyObject *self, PyObject *value, void *closure) {
    return guard_int([&] {
        auto offset = reinterpret_cast<std::ptrdiff_t>(closure);
        const char *name = offset == offsetof(Self, coeffs) ? "coeffs" : "vars";
        if (!value) refuse_delete(name);
        if (value != Py_None && !PyList_Check(value))
            throw py::type_error(std::string("LinExpr.") + name + " must be a list or None, not '" +
                                 Py_TYPE(value)->tp_name + "'");
        auto &field = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset);
        replace_field(field, value == Py_None ? steal(PyList_New(0)) : borrow(value));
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
        if (value != Py_None && !is_linexpr(value))
            throw py::type_error("LinExpr.cont_ref must be None or a LinExpr");
        if (chain_reaches(value, self, &LinExprType))
            throw py::value_error("LinExpr.cont_ref would form a cycle");
        replace_field(self_of(self)->cont_ref, borrow(value));
        return 0;
    });
}

PyGetSetDef getset[] = {
    {"constant", get_constant_field, set_constant_field, "The constant term.", nullptr},
    {"coeffs", get_list_field, set_list_field, "Coefficients of the terms (a list).",
     reinterpret_cast<void *>(offsetof(Self, coeffs))},
    {"vars", get_list_field, set_list_field, "Variables of the terms (a list).",
     reinterpret_cast<void *>(offsetof(Self, vars))},
    {"cont_ref", get_cont_ref, set_cont_ref,
     "None, or a LinExpr whose value is part of this one.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject LinExprType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "tarnexpy.LinExpr";
    t.tp_basicsize = sizeof(TnxLinExprObject);
    t.tp_dealloc = tp_dealloc;
    t.tp_repr = tp_repr;
    t.tp_as_number = &expr_number_methods;
    t.tp_str = tp_str;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "LinExpr(), LinExpr(number), LinExpr(var), LinExpr(coeff, var),\n"
              "LinExpr(le), LinExpr(coeffs, vars)\n\n"
              "A linear expression: constant + sum of coeffs[k] * vars[k].";
    t.tp_traverse = tp_traverse;
    t.tp_clear = tp_clear;
    t.tp_richcompare = expr_richcompare;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = tp_init;
    t.tp_new = tp_new;
    return t;
}();

void ready_linexpr(PyObject *module) {
    if (PyType_Ready(&LinExprType) < 0) throw py::error_already_set();
    if (PyModule_AddObjectRef(module, "LinExpr", reinterpret_cast<PyObject *>(&LinExprType)) < 0)
        throw py::error_already_set();
}

}  // namespace nucleus
