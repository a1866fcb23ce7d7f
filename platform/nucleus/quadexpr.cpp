// The scalar quadratic expression type QuadExpr.
#include "expr_parts.h"

namespace nucleus {

namespace {

using Self = TnxQuadExprObject;
using Parts = ExprParts<QuadTerms>;
// No type check is made here; callers pass only QuadExpr instances, and the cast relies on that.
Self *self_of(PyObject *o) { return reinterpret_cast<Self *>(o); }

// Each descriptor gives the owner and attribute names and the member's offset, so the shared list
// helpers such as live_list and list_getset can reach the field without knowing the struct layout.
constexpr ListField kCoeffs{"QuadExpr", "coeffs", offsetof(Self, coeffs)};
constexpr ListField kVars1{"QuadExpr", "vars1", offsetof(Self, vars1)};
constexpr ListField kVars2{"QuadExpr", "vars2", offsetof(Self, vars2)};

// The linear part as a live LinExpr, made anew when the field is empty.
PyObject *live_linexpr(PyObject *self) {
    // A reference to the member itself, so that replace_field swaps the pointer stored in the
    // object.
    PyObject *&field = self_of(self)->linexpr;
    // A NULL or None field is replaced by a fresh empty LinExpr, so callers always get an object
    // they can append to, and it is attached to this expression.
    if (!field || field == Py_None) replace_field(field, make_linexpr(LinTerms()));
    // A field holding any other type is refused rather than handed out.
    if (!is_linexpr(field)) throw py::type_error("QuadExpr.linexpr must be a LinExpr");
    // Returned as a borrowed pointer; callers that keep it across further calls take their own
    // reference, as add and get_linexpr do.
    return field;
}

void extend(PyObject *self, const ListField &field, py::object items) {
    extend_list(live_list(self, field), items.ptr());
}

// ---- slots ------------------------------------------------------------------

int tp_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    // The body's int result becomes the tp_init status.
    return guard_int([&] {
        // kwargs is NULL when no keywords were given; an empty dict is accepted as well.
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
            // Numbers and Vars classify as other kinds and are refused here, although read_operand
            // could read them.
            if (kind != Kind::Quad && kind != Kind::Lin)
                throw py::type_error(std::string("QuadExpr() cannot be built from a '") +
                                     Py_TYPE(arg)->tp_name + "' object");
            // Scale 1.0 copies the operand unchanged, cont_ref chain included, into t.
            read_operand(arg, kind, 1.0, t);
        }
        // With no argument t stays empty, which gives the zero expression; store_quadexpr also
        // resets cont_ref to None.
        store_quadexpr(self, t);
        return 0;
    });
}

// ---- methods ----------------------------------------------------------------

bool is_set(PyObject *cont_ref) { return cont_ref && cont_ref != Py_None; }

PyObject *flatten(PyObject *self, PyObject *) {
    return guard([&] {
        Self *qe = self_of(self);
        // The expression counts as nested if it or its LinExpr part has a cont_ref set.
        bool nested = is_set(qe->cont_ref) ||
                      (qe->linexpr && is_linexpr(qe->linexpr) &&
                       is_set(reinterpret_cast<TnxLinExprObject *>(qe->linexpr)->cont_ref));
        // Only a nested expression is rewritten, since store_quadexpr replaces every list; an
        // unnested one keeps its lists and their identity.
        if (nested) store_quadexpr(self, whole<QuadTerms>(self));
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
        // Extra references keep self and its linear part alive for the rest of the call, even if a
        // field is replaced while the lists are extended.
        py::object hold = borrow(self);
        py::object lin = borrow(live_linexpr(self));
        // The operand's linear terms are appended to the stored LinExpr object, so a LinExpr
        // obtained earlier through getLinExpr sees them too.
        append_linexpr(lin.ptr(), t.lin);
        // The three lists grow by the same count, which keeps them parallel; this expression's
        // cont_ref is left as it is.
        extend(self, kCoeffs, float_list(t.coeffs));
        extend(self, kVars1, object_list(t.vars1));
        extend(self, kVars2, object_list(t.vars2));
        Py_RETURN_NONE;
    });
}

PyObject *get_linexpr(PyObject *self, PyObject *) {
    // A new reference to the stored object, not a copy: changes made through it alter this
    // expression.
    return guard([&] { return Py_NewRef(live_linexpr(self)); });
}

PyObject *get_var1(PyObject *self, PyObject *arg) {
    // getVar1 and getVar2 share Parts::term_var and differ only in the member pointer and the name
    // passed.
    return Parts::term_var(self, arg, &Self::vars1, "getVar1()");
}

PyObject *get_var2(PyObject *self, PyObject *arg) {
    return Parts::term_var(self, arg, &Self::vars2, "getVar2()");
}

// The table ends with a null sentinel, as the CPython method table requires.
PyMethodDef methods[] = {
    {"copy", Parts::copy, METH_NOARGS, "copy()\n--\n\nAn independent copy, linear part included."},
    {"clear", Parts::clear, METH_NOARGS, "clear()\n--\n\nMakes this the zero expression."},
    {"_normalize", Parts::normalize, METH_NOARGS,
     "_normalize()\n--\n\nCanonical form in place: the linear part as LinExpr._normalize,\n"
     "one quadratic term per unordered variable pair (oriented as it first\n"
     "occurs), in the order of first occurrence, zero terms dropped."},
    {"_flatten", flatten, METH_NOARGS,
     "_flatten()\n--\n\nFolds cont_ref into the lists and the linear part."},
    {"add", add, METH_O, "add(qe)\n--\n\nAdds the whole of qe (or of a LinExpr)."},
    {"_mul", Parts::mul, METH_O, "_mul(c)\n--\n\nMultiplies the expression by the number c."},
    {"getLinExpr", get_linexpr, METH_NOARGS, "getLinExpr()\n--\n\nThe live linear part."},
    {"getValue", Parts::get_value, METH_NOARGS,
     "getValue()\n--\n\nValue under the current solution (TarnexError without one)."},
    {"size", Parts::size, METH_NOARGS, "size()\n--\n\nNumber of stored quadratic terms."},
    {"getCoeff", Parts::get_coeff, METH_O, "getCoeff(i)\n--\n\nCoefficient of quadratic term i."},
    {"getVar1", get_var1, METH_O, "getVar1(i)\n--\n\nFirst variable of quadratic term i."},
    {"getVar2", get_var2, METH_O, "getVar2(i)\n--\n\nSecond variable of quadratic term i."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- fields -----------------------------------------------------------------

PyObject *get_linexpr_field(PyObject *self, void *) { return get_linexpr(self, nullptr); }

int set_linexpr_field(PyObject *self, PyObject *value, void *) {
    return guard_int([&] {
        // A NULL value means the attribute is being deleted, which is refused.
        if (!value) refuse_delete("QuadExpr", "linexpr");
        if (value != Py_None && !is_linexpr(value))
            throw py::type_error("QuadExpr.linexpr must be a LinExpr or None");
        // None is turned into a fresh empty LinExpr, so the field does not hold None after
        // assignment; a LinExpr is stored by reference and shared with the caller.
        replace_field(self_of(self)->linexpr,
                      value == Py_None ? make_linexpr(LinTerms()) : borrow(value));
        return 0;
    });
}

// linexpr has its own getter and setter; the three lists and cont_ref use the shared getset
// builders.
PyGetSetDef getset[] = {
    {"linexpr", get_linexpr_field, set_linexpr_field, "The linear part (a LinExpr).", nullptr},
    list_getset(kCoeffs, "Coefficients of the quadratic terms."),
    list_getset(kVars1, "First variables of the quadratic terms."),
    list_getset(kVars2, "Second variables of the quadratic terms."),
    Parts::cont_ref_getset("None, or a QuadExpr whose value is part of this one."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Built at static initialisation from the shared ExprParts slots together with this file's tables
// and tp_init.
PyTypeObject QuadExpr_Type = Parts::make_type(
    "QuadExpr(), QuadExpr(qe), QuadExpr(le)\n\n"
    "A quadratic expression: linexpr + sum of coeffs[k] * vars1[k] * vars2[k].",
    methods, getset, tp_init);

// Registers the type on the module under the name QuadExpr.
void ready_quadexpr(PyObject *module) { add_type(module, "QuadExpr", &QuadExpr_Type); }

}  // namespace nucleus
