// The scalar linear expression type LinExpr.
#include "expr_parts.h"
#include "runtime/pyref.h"

namespace nucleus {

namespace {

using Self = TnxLinExprObject;
using Parts = ExprParts<LinTerms>;
Self *self_of(PyObject *o) { return reinterpret_cast<Self *>(o); }

// Describes the coeffs list of a LinExpr by its offset in the object, for live_list and for the
// getter and setter built by list_getset.
constexpr ListField kCoeffs{"LinExpr", "coeffs", offsetof(Self, coeffs)};
constexpr ListField kVars{"LinExpr", "vars", offsetof(Self, vars)};

// Converts one or two sequences (lists, tuples, 1-D NumPy arrays, ...) to
// owned lists.
py::object as_list(PyObject *seq, const char *what) {
    // Lists and tuples are copied into a new list, so the terms read later do not follow changes
    // to the caller's sequence.
    if (PyList_Check(seq) || PyTuple_Check(seq))
        return steal(PySequence_List(seq));
    // Objects with a tolist method, such as NumPy arrays, are converted through it; a result that
    // is not a list falls through to the generic checks below.
    if (py::object tolist = tnx::optional_attr(seq, "tolist")) {
        py::object list = steal(PyObject_CallNoArgs(tolist.ptr()));
        if (PyList_Check(list.ptr())) return list;
    }
    // A str is a sequence too, but it is refused so that it is never read character by character.
    if (PyUnicode_Check(seq) || !PySequence_Check(seq))
        throw py::type_error(std::string("LinExpr: ") + what + " must be a sequence, not '" +
                             Py_TYPE(seq)->tp_name + "'");
    return steal(PySequence_List(seq));
}

LinTerms terms_from_sequences(PyObject *coeff_seq, PyObject *var_seq) {
    py::object coeffs = as_list(coeff_seq, "coeffs");
    py::object vars = as_list(var_seq, "vars");
    Py_ssize_t n = PyList_GET_SIZE(coeffs.ptr());
    // Lengths are compared after conversion: coeffs [1, 2] with vars [x] raise ValueError naming 2
    // and 1.
    if (n != PyList_GET_SIZE(vars.ptr()))
        throw py::value_error("LinExpr: coeffs and vars differ in length (" + std::to_string(n) +
                              " and " + std::to_string(PyList_GET_SIZE(vars.ptr())) + ")");
    LinTerms t;
    // Each position is checked before its term is added, so the first bad index is the one
    // reported; terms keep the input order.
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

// Picks the form by argument count and kind: none gives empty terms; one is a number (the
// constant), a Var (coefficient 1) or a LinExpr (copied with factor 1.0); two are either a number
// and a Var or two sequences.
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
        // Any first argument that is not a Number, such as a list, is read together with the
        // second as parallel coeffs and vars sequences.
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

}  // namespace

void append_linexpr(PyObject *self, const LinTerms &t) {
    // New references to self and to both lists keep them alive while the lists are extended.
    py::object hold = borrow(self);
    py::object coeffs = borrow(live_list(self, kCoeffs));
    py::object vars = borrow(live_list(self, kVars));
    extend_list(coeffs.ptr(), float_list(t.coeffs).ptr());
    extend_list(vars.ptr(), object_list(t.vars).ptr());
    self_of(self)->constant += t.constant;
}

namespace {

// ---- slots ------------------------------------------------------------------

int tp_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard_int([&] {
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0)
            throw py::type_error("LinExpr() takes no keyword arguments");
        // The terms are built completely before store_linexpr runs, so a bad argument raises
        // before anything is stored.
        store_linexpr(self, terms_from_args(args));
        return 0;
    });
}

// ---- methods ----------------------------------------------------------------

PyObject *flatten(PyObject *self, PyObject *) {
    return guard([&] {
        PyObject *cont = self_of(self)->cont_ref;
        // Only an expression whose cont_ref is set and not None is rewritten, from
        // whole<LinTerms>(self), so a plain expression keeps its lists untouched.
        if (cont && cont != Py_None) store_linexpr(self, whole<LinTerms>(self));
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
        // Appending only after the complete read means x.add(x) on 2*v + 1 yields the terms 2*v,
        // 2*v and the constant 2.
        append_linexpr(self, t);
        Py_RETURN_NONE;
    });
}

PyObject *get_constant(PyObject *self, PyObject *) {
    // Taken from whole<LinTerms>, whereas the constant field returns only the stored member.
    return guard([&] { return PyFloat_FromDouble(whole<LinTerms>(self).constant); });
}

PyObject *get_var(PyObject *self, PyObject *arg) {
    // Term access is shared with the other expression types through Parts, given the vars member
    // to index.
    return Parts::term_var(self, arg, &Self::vars, "getVar()");
}

PyMethodDef methods[] = {
    {"copy", Parts::copy, METH_NOARGS, "copy()\n--\n\nAn independent copy of the expression."},
    {"clear", Parts::clear, METH_NOARGS, "clear()\n--\n\nMakes this the zero expression."},
    {"_normalize", Parts::normalize, METH_NOARGS,
     "_normalize()\n--\n\nCanonical form in place: one term per variable, in the order\n"
     "of first occurrence, coefficients summed, zero terms dropped,\ncont_ref folded in."},
    {"_flatten", flatten, METH_NOARGS,
     "_flatten()\n--\n\nFolds cont_ref into the lists and the constant."},
    {"add", add, METH_O, "add(le)\n--\n\nAdds the whole of le to this expression."},
    {"_mul", Parts::mul, METH_O, "_mul(c)\n--\n\nMultiplies the expression by the number c."},
    {"getValue", Parts::get_value, METH_NOARGS,
     "getValue()\n--\n\nValue under the current solution (TarnexError without one)."},
    {"getConstant", get_constant, METH_NOARGS, "getConstant()\n--\n\nThe constant term."},
    {"size", Parts::size, METH_NOARGS, "size()\n--\n\nNumber of stored terms."},
    {"getCoeff", Parts::get_coeff, METH_O, "getCoeff(i)\n--\n\nCoefficient of stored term i."},
    {"getVar", get_var, METH_O, "getVar(i)\n--\n\nVariable of stored term i."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- fields -----------------------------------------------------------------

PyObject *get_constant_field(PyObject *self, void *) {
    return PyFloat_FromDouble(self_of(self)->constant);
}

int set_constant_field(PyObject *self, PyObject *value, void *) {
    return guard_int([&] {
        // A null value is an attribute deletion, which refuse_delete handles.
        if (!value) refuse_delete("LinExpr", "constant");
        // Only values classified as Number are taken, stored as a double through to_double.
        if (classify(value) != Kind::Number)
            throw py::type_error("LinExpr.constant must be a number");
        self_of(self)->constant = to_double(value);
        return 0;
    });
}

PyGetSetDef getset[] = {
    {"constant", get_constant_field, set_constant_field, "The constant term.", nullptr},
    list_getset(kCoeffs, "Coefficients of the terms (a list)."),
    list_getset(kVars, "Variables of the terms (a list)."),
    Parts::cont_ref_getset("None, or a LinExpr whose value is part of this one."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The type combines the shared Parts slots with this file's methods, fields and tp_init.
PyTypeObject LinExpr_Type = Parts::make_type(
    "LinExpr(), LinExpr(number), LinExpr(var), LinExpr(coeff, var),\n"
    "LinExpr(le), LinExpr(coeffs, vars)\n\n"
    "A linear expression: constant + sum of coeffs[k] * vars[k].",
    methods, getset, tp_init);

// Registers the type on the module under the name LinExpr.
void ready_linexpr(PyObject *module) { add_type(module, "LinExpr", &LinExpr_Type); }

}  // namespace nucleus
