// Operators shared by Var, LinExpr and QuadExpr. Each classifies both
// operands once and answers NotImplemented for any operand kind it does not
// know, so that arrays and the matrix classes get their reflected turn.
// Results are always new objects; operands are only read.
#include <algorithm>

#include "nucleus.h"

namespace nucleus {

namespace {

bool is_linear(Kind k) { return k == Kind::Var || k == Kind::Lin; }

PyObject *not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

PyObject *build(const QuadTerms &terms, bool quadratic) {
    return (quadratic ? make_quadexpr(terms) : make_linexpr(terms.lin)).release().ptr();
}

void divide_terms(QuadTerms &t, double d) {
    t.lin.constant /= d;
    for (double &c : t.lin.coeffs) c /= d;
    for (double &c : t.coeffs) c /= d;
}

PyObject *sum(PyObject *a, PyObject *b, double sign_b) {
    return guard([&]() -> PyObject * {
        Kind ka = classify(a), kb = classify(b);
        if (ka == Kind::Unknown || kb == Kind::Unknown) return not_implemented();
        QuadTerms t;
        read_operand(a, ka, 1.0, t);
        read_operand(b, kb, sign_b, t);
        return build(t, ka == Kind::Quad || kb == Kind::Quad);
    });
}

PyObject *nb_add(PyObject *a, PyObject *b) { return sum(a, b, 1.0); }
PyObject *nb_subtract(PyObject *a, PyObject *b) { return sum(a, b, -1.0); }

PyObject *nb_multiply(PyObject *a, PyObject *b) {
    return guard([&]() -> PyObject * {
        Kind ka = classify(a), kb = classify(b);
        if (ka == Kind::Unknown || kb == Kind::Unknown) return not_implemented();
        if (ka == Kind::Number || kb == Kind::Number) {
            PyObject *expr = ka == Kind::Number ? b : a;
            Kind kind = ka == Kind::Number ? kb : ka;
            double factor = to_double(ka == Kind::Number ? a : b);
            QuadTerms t;
            read_operand(expr, kind, factor, t);
            return build(t, kind == Kind::Quad);
        }
        if (!is_linear(ka) || !is_linear(kb)) return not_implemented();
        QuadTerms left, right;
        read_operand(a, ka, 1.0, left);
        read_operand(b, kb, 1.0, right);
        return build(multiply_linear(left.lin, right.lin), true);
    });
}

PyObject *nb_true_divide(PyObject *a, PyObject *b) {
    return guard([&]() -> PyObject * {
        Kind ka = classify(a), kb = classify(b);
        if (ka == Kind::Unknown || ka == Kind::Number || kb != Kind::Number)
            return not_implemented();
        double d = to_double(b);
        if (d == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            throw py::error_already_set();
        }
        QuadTerms t;
        read_operand(a, ka, 1.0, t);
        divide_terms(t, d);
        return build(t, ka == Kind::Quad);
    });
}

// Only squares of linear operands stay quadratic; other powers are left to
// the other operand or refused by Python.
PyObject *nb_power(PyObject *a, PyObject *b, PyObject *mod) {
    return guard([&]() -> PyObject * {
        if (mod != Py_None) return not_implemented();
        Kind ka = classify(a), kb = classify(b);
        if (!is_linear(ka) || kb != Kind::Number || to_double(b) != 2.0)
            return not_implemented();
        QuadTerms t;
        read_operand(a, ka, 1.0, t);
        return build(multiply_linear(t.lin, t.lin), true);
    });
}

PyObject *nb_negative(PyObject *a) {
    return guard([&]() -> PyObject * {
        Kind ka = classify(a);
        QuadTerms t;
        read_operand(a, ka, -1.0, t);
        return build(t, ka == Kind::Quad);
    });
}

PyObject *nb_positive(PyObject *a) {
    return guard([&]() -> PyObject * {
        Kind ka = classify(a);
        QuadTerms t;
        read_operand(a, ka, 1.0, t);
        return build(t, ka == Kind::Quad);
    });
}

// An MNLExpr, or any other subclass of GenExpr that is not a scalar NLExpr.
bool is_array_genexpr(PyObject *obj) {
    return PyObject_TypeCheck(obj, &GenExpr_Type) && !is_nlexpr(obj);
}

}  // namespace

PyNumberMethods expr_number_methods = [] {
    PyNumberMethods m{};
    m.nb_add = nb_add;
    m.nb_subtract = nb_subtract;
    m.nb_multiply = nb_multiply;
    m.nb_power = nb_power;
    m.nb_negative = nb_negative;
    m.nb_positive = nb_positive;
    m.nb_true_divide = nb_true_divide;
    return m;
}();

PyObject *expr_richcompare(PyObject *self, PyObject *other, int op) {
    return guard([&]() -> PyObject * {
        PyObject *sense = op == Py_LE   ? names().less_equal
                          : op == Py_GE ? names().greater_equal
                          : op == Py_EQ ? names().equal
                                        : nullptr;
        if (!sense) return not_implemented();
        // y == f(x) with an array of nonlinear expressions: the array side
        // hands the comparison back to us, so we must not decline it.
        bool nl_equation = op == Py_EQ && is_var(self) && is_array_genexpr(other);
        if (!nl_equation && classify(other) == Kind::Unknown) return not_implemented();
        return make_tempconstr(self, sense, other).release().ptr();
    });
}

}  // namespace nucleus
