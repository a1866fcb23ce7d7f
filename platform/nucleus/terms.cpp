// Reading expressions into term buffers and building expressions from them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "kernels.h"
#include "nucleus.h"

namespace nucleus {

namespace {

[[noreturn]] void throw_changed(const char *owner) {
    // Raised when a list shrinks while it is being read, for example during a coefficient's float
    // conversion.
    throw py::value_error(std::string(owner) + " changed while it was being read");
}

// A list field as an owned handle; a NULL field reads as no terms.
py::object list_field(PyObject *field, const char *owner, const char *name) {
    // A missing list yields an empty handle, which size_of counts as zero terms.
    if (!field) return py::object();
    if (!PyList_Check(field))
        throw py::type_error(std::string(owner) + "." + name + " must be a list, not '" +
                             Py_TYPE(field)->tp_name + "'");
    // An owned handle keeps the list alive even if the field is replaced while it is read.
    return borrow(field);
}

py::object var_item(PyObject *list, Py_ssize_t i, const char *owner, const char *name) {
    // i must be below the current length; callers recheck the sizes at every step before calling
    // this.
    PyObject *v = PyList_GET_ITEM(list, i);
    if (!is_var(v))
        throw py::type_error(std::string(owner) + "." + name + "[" + std::to_string(i) +
                             "] is a '" + Py_TYPE(v)->tp_name + "' object, not a Var");
    // Owned, so the Var outlives its removal from the list.
    return borrow(v);
}

double coeff_item(PyObject *list, Py_ssize_t i) {
    PyObject *c = PyList_GET_ITEM(list, i);
    // An exact float is read directly; any other object goes through to_double.
    if (PyFloat_CheckExact(c)) return PyFloat_AS_DOUBLE(c);
    py::object held = borrow(c);  // its float conversion may run Python code
    return to_double(held.ptr());
}

// Example: a NULL coeffs and a NULL vars both give 0, so they pass the equal-length check.
Py_ssize_t size_of(const py::object &list) { return list ? PyList_GET_SIZE(list.ptr()) : 0; }

PyObject *cont_ref_of(PyObject *expr, PyTypeObject *type) {
    // Only the two expression types are expected: anything not LinExpr_Type is read as a QuadExpr.
    return type == &LinExpr_Type ? reinterpret_cast<TnxLinExprObject *>(expr)->cont_ref
                                : reinterpret_cast<TnxQuadExprObject *>(expr)->cont_ref;
}

// Calls visit(node) for the expression and every expression of its cont_ref
// chain; refuses a cont_ref of another type and a chain that loops.
template <class Visit>
void walk_chain(PyObject *expr, PyTypeObject *type, const char *owner, Visit &&visit) {
    // The visited nodes stay referenced, so no address in `seen` can be
    // reused by a new object while visit() runs Python code.
    std::vector<py::object> held;
    // An address seen twice means a cycle. Example: for a→b→a, a and b are visited once each, then
    // the error is thrown, and their terms are already in the output.
    std::unordered_set<PyObject *> seen;
    py::object node = borrow(expr);
    for (;;) {
        if (!seen.insert(node.ptr()).second)
            throw py::value_error(std::string(owner) + ".cont_ref chain forms a cycle");
        held.push_back(node);
        visit(node.ptr());
        // The chain ends at NULL or None.
        PyObject *next = cont_ref_of(node.ptr(), type);
        if (!next || next == Py_None) return;
        // Py_IS_TYPE tests the exact type, so a subclass instance in cont_ref is refused.
        if (!Py_IS_TYPE(next, type))
            throw py::type_error(std::string(owner) + ".cont_ref must be None or a " + owner);
        node = borrow(next);
    }
}

// Room for n more items. The buffers grow geometrically: a cont_ref chain
// appends to them link by link, and room for exactly the next link would
// copy every earlier term again at each one.
template <class V>
void reserve_more(V &v, std::size_t n) {
    // Example: capacity 8, size 6, n 5: the free room of 2 is too small, so 16 slots are reserved,
    // the larger of 11 and 16.
    if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

void read_linear_lists(TnxLinExprObject *le, double scale, LinTerms &out) {
    py::object coeffs = list_field(le->coeffs, "LinExpr", "coeffs");
    py::object vars = list_field(le->vars, "LinExpr", "vars");
    const Py_ssize_t n = size_of(coeffs);
    // Lengths are checked once up front; n stays fixed, so items appended during the read are
    // ignored.
    if (n != size_of(vars))
        throw py::value_error("LinExpr has " + std::to_string(n) + " coefficients but " +
                              std::to_string(size_of(vars)) + " variables");
    reserve_more(out.coeffs, static_cast<std::size_t>(n));
    reserve_more(out.vars, static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The sizes are checked again at every step because coeff_item can run Python code that
        // shrinks either list.
        if (i >= size_of(coeffs) || i >= size_of(vars)) throw_changed("LinExpr");
        // The Var is checked before the coefficient is converted, and both values are taken before
        // anything is appended.
        py::object var = var_item(vars.ptr(), i, "LinExpr", "vars");
        double c = coeff_item(coeffs.ptr(), i);
        // Coefficients are scaled as they are read, so one pass gives a negated or multiplied
        // copy.
        out.coeffs.push_back(scale * c);
        out.vars.push_back(std::move(var));
    }
}

void read_quad_lists(TnxQuadExprObject *qe, double scale, QuadTerms &out) {
    py::object coeffs = list_field(qe->coeffs, "QuadExpr", "coeffs");
    py::object vars1 = list_field(qe->vars1, "QuadExpr", "vars1");
    py::object vars2 = list_field(qe->vars2, "QuadExpr", "vars2");
    const Py_ssize_t n = size_of(coeffs);
    // All three lists must have the same length; the message reports all three.
    if (n != size_of(vars1) || n != size_of(vars2))
        throw py::value_error("QuadExpr has " + std::to_string(n) + " coefficients but " +
                              std::to_string(size_of(vars1)) + " and " +
                              std::to_string(size_of(vars2)) + " variables");
    reserve_more(out.coeffs, static_cast<std::size_t>(n));
    reserve_more(out.vars1, static_cast<std::size_t>(n));
    reserve_more(out.vars2, static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // As in the linear reader, any of the three lists may shrink during a conversion.
        if (i >= size_of(coeffs) || i >= size_of(vars1) || i >= size_of(vars2))
            throw_changed("QuadExpr");
        py::object v1 = var_item(vars1.ptr(), i, "QuadExpr", "vars1");
        py::object v2 = var_item(vars2.ptr(), i, "QuadExpr", "vars2");
        double c = coeff_item(coeffs.ptr(), i);
        out.coeffs.push_back(scale * c);
        out.vars1.push_back(std::move(v1));
        out.vars2.push_back(std::move(v2));
    }
}

}  // namespace

py::object float_list(const std::vector<double> &values) {
    // PyList_SET_ITEM steals each new float, so the list owns them.
    py::object list = steal(PyList_New((Py_ssize_t)values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.ptr(), i, steal(PyFloat_FromDouble(values[i])).release().ptr());
    return list;
}

py::object object_list(const std::vector<py::object> &items) {
    py::object list = steal(PyList_New((Py_ssize_t)items.size()));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.ptr(), i, items[i].inc_ref().ptr());
    return list;
}

namespace {

// Terms are merged by object identity, never by equality.
std::uintptr_t key_of(const py::object &o) { return reinterpret_cast<std::uintptr_t>(o.ptr()); }

std::vector<std::uintptr_t> keys_of(const std::vector<py::object> &vars) {
    std::vector<std::uintptr_t> keys(vars.size());
    std::transform(vars.begin(), vars.end(), keys.begin(), key_of);
    return keys;
}

std::vector<py::object> pick(const std::vector<py::object> &from,
                             const std::vector<std::size_t> &source) {
    std::vector<py::object> picked;
    picked.reserve(source.size());
    // Copies references in the order given by source, which may skip or reorder inputs.
    for (std::size_t s : source) picked.push_back(from[s]);
    return picked;
}

}  // namespace

bool chain_reaches(PyObject *start, PyObject *target, PyTypeObject *type) {
    std::unordered_set<PyObject *> seen;
    // The walk stops at NULL, None or any object of another type, since none of these is of the
    // expression's type.
    for (PyObject *node = start; node && Py_IS_TYPE(node, type);) {
        if (node == target) return true;
        // A revisited node means a loop that does not contain target, so the answer is false.
        if (!seen.insert(node).second) return false;
        node = cont_ref_of(node, type);
    }
    return false;
}

void read_linexpr(PyObject *le, double scale, LinTerms &out) {
    // The constant and the terms of every node are added into out, all scaled alike, so out is
    // accumulated and never cleared.
    walk_chain(le, &LinExpr_Type, "LinExpr", [&](PyObject *node) {
        auto *obj = reinterpret_cast<TnxLinExprObject *>(node);
        out.constant += scale * obj->constant;
        read_linear_lists(obj, scale, out);
    });
}

void read_quadexpr(PyObject *qe, double scale, QuadTerms &out) {
    walk_chain(qe, &QuadExpr_Type, "QuadExpr", [&](PyObject *node) {
        auto *obj = reinterpret_cast<TnxQuadExprObject *>(node);
        // A NULL linear part adds nothing; a LinExpr part is read with its own cont_ref chain.
        if (obj->linexpr) {
            if (!is_linexpr(obj->linexpr))
                throw py::type_error("QuadExpr.linexpr must be a LinExpr");
            // Held so the LinExpr survives if Python code run while reading it replaces the field.
            py::object lin = borrow(obj->linexpr);
            read_linexpr(lin.ptr(), scale, out.lin);
        }
        read_quad_lists(obj, scale, out);
    });
}

void read_operand(PyObject *obj, Kind kind, double scale, QuadTerms &out) {
    switch (kind) {
    // A number adds only to the constant; a Var becomes one linear term with coefficient scale.
    case Kind::Number: out.lin.constant += scale * to_double(obj); break;
    case Kind::Var: out.lin.add_term(scale, obj); break;
    case Kind::Lin: read_linexpr(obj, scale, out.lin); break;
    case Kind::Quad: read_quadexpr(obj, scale, out); break;
    case Kind::Unknown: throw py::type_error("not an expression");
    }
}

void store_linexpr(PyObject *le, const LinTerms &terms) {
    auto *obj = reinterpret_cast<TnxLinExprObject *>(le);
    // Both lists are built before any field changes, so a failure while building them leaves the
    // object untouched.
    py::object coeffs = float_list(terms.coeffs);
    py::object vars = object_list(terms.vars);
    obj->constant = terms.constant;
    replace_field(obj->coeffs, std::move(coeffs));
    replace_field(obj->vars, std::move(vars));
    // cont_ref is reset because terms already include every link of the chain; keeping it would
    // count those links twice.
    replace_field(obj->cont_ref, py::none());
}

void store_quadexpr(PyObject *qe, const QuadTerms &terms) {
    auto *obj = reinterpret_cast<TnxQuadExprObject *>(qe);
    py::object coeffs = float_list(terms.coeffs);
    py::object vars1 = object_list(terms.vars1);
    py::object vars2 = object_list(terms.vars2);
    // An existing LinExpr part is rewritten in place, so references handed out through getLinExpr
    // stay attached; otherwise a new one is made.
    if (obj->linexpr && is_linexpr(obj->linexpr)) {
        py::object lin = borrow(obj->linexpr);
        store_linexpr(lin.ptr(), terms.lin);
    } else {
        replace_field(obj->linexpr, make_linexpr(terms.lin));
    }
    replace_field(obj->coeffs, std::move(coeffs));
    replace_field(obj->vars1, std::move(vars1));
    replace_field(obj->vars2, std::move(vars2));
    // Also resets cont_ref, since the stored terms include the whole chain.
    replace_field(obj->cont_ref, py::none());
}

py::object make_linexpr(const LinTerms &terms) {
    // tp_alloc returns zeroed memory; store_linexpr then fills in every field.
    py::object le = steal(LinExpr_Type.tp_alloc(&LinExpr_Type, 0));
    store_linexpr(le.ptr(), terms);
    return le;
}

py::object make_quadexpr(const QuadTerms &terms) {
    py::object qe = steal(QuadExpr_Type.tp_alloc(&QuadExpr_Type, 0));
    store_quadexpr(qe.ptr(), terms);
    return qe;
}

QuadTerms multiply_linear(const LinTerms &a, const LinTerms &b) {
    QuadTerms q;
    // Example: (2x + 3)(4y + 1) gives constant 3, linear terms 12y and 2x, and the quadratic term
    // 8 x*y.
    q.lin.constant = a.constant * b.constant;
    // Zero constants are skipped, so they add no zero-coefficient terms.
    if (a.constant != 0.0)
        for (std::size_t j = 0; j < b.coeffs.size(); ++j)
            q.lin.add_term(a.constant * b.coeffs[j], b.vars[j].ptr());
    if (b.constant != 0.0)
        for (std::size_t i = 0; i < a.coeffs.size(); ++i)
            q.lin.add_term(b.constant * a.coeffs[i], a.vars[i].ptr());
    q.coeffs.reserve(a.coeffs.size() * b.coeffs.size());
    for (std::size_t i = 0; i < a.coeffs.size(); ++i)
        for (std::size_t j = 0; j < b.coeffs.size(); ++j)
            q.add_term(a.coeffs[i] * b.coeffs[j], a.vars[i].ptr(), b.vars[j].ptr());
    return q;
}

void normalize_terms(LinTerms &terms) {
    // merged.source holds, for each kept term, the input index whose variable it carries, so vars
    // are picked to line up with merged.coeffs.
    MergedTerms merged = merge_terms(terms.coeffs, keys_of(terms.vars));
    terms.vars = pick(terms.vars, merged.source);
    terms.coeffs = std::move(merged.coeffs);
}

void normalize_terms(QuadTerms &terms) {
    // The linear part is normalised on its own; the quadratic terms are then merged by variable
    // pair.
    normalize_terms(terms.lin);
    MergedTerms merged =
        merge_pair_terms(terms.coeffs, keys_of(terms.vars1), keys_of(terms.vars2));
    terms.vars1 = pick(terms.vars1, merged.source);
    terms.vars2 = pick(terms.vars2, merged.source);
    terms.coeffs = std::move(merged.coeffs);
}

// ---- texts ------------------------------------------------------------------

namespace {

// Appends "c body" as the next summand: signs between terms, unit
// coefficients left out.
void append_term(std::string &text, double c, const std::string &body) {
    // Example: from empty text, c -1 and body x give "-x"; a later c 2.5 and body y append " + ",
    // float_text(2.5), a space, then y.
    bool negative = c < 0.0;
    double magnitude = negative ? -c : c;
    if (text.empty())
        text += negative ? "-" : "";
    else
        text += negative ? " - " : " + ";
    // A coefficient of magnitude exactly 1 is not printed.
    if (magnitude != 1.0) text += float_text(magnitude) + " ";
    text += body;
}

void append_constant(std::string &text, double constant) {
    // Empty text prints the constant even if it is zero, so the zero expression reads as
    // float_text(0.0).
    if (text.empty()) {
        text = float_text(constant);
        return;
    }
    // After other terms a zero constant is left out.
    if (constant == 0.0) return;
    text += constant < 0.0 ? " - " : " + ";
    text += float_text(constant < 0.0 ? -constant : constant);
}

void append_linear(std::string &text, const LinTerms &terms) {
    for (std::size_t i = 0; i < terms.coeffs.size(); ++i)
        append_term(text, terms.coeffs[i], element_str(terms.vars[i].ptr()));
}

}  // namespace

// Terms come first and the constant last.
std::string term_text(const LinTerms &terms) {
    std::string text;
    append_linear(text, terms);
    append_constant(text, terms.constant);
    return text;
}

std::string term_text(const QuadTerms &terms) {
    std::string text;
    append_linear(text, terms.lin);
    for (std::size_t i = 0; i < terms.coeffs.size(); ++i) {
        PyObject *v1 = terms.vars1[i].ptr(), *v2 = terms.vars2[i].ptr();
        // A term whose two variables are the same object prints as a square.
        std::string body = v1 == v2 ? element_str(v1) + " ^ 2"
                                    : element_str(v1) + " * " + element_str(v2);
        append_term(text, terms.coeffs[i], body);
    }
    // The constant is written after the quadratic terms, not after the linear ones.
    append_constant(text, terms.lin.constant);
    return text;
}

// ---- values -----------------------------------------------------------------

namespace {

int solution_index(PyObject *var) {
    auto *v = reinterpret_cast<ElementObject *>(var);
    // Index -1 means the Var was never added; anything below -1 means it was removed.
    if (v->index == -1) throw_tarnex(0, "Var has not yet been added to the model");
    if (v->index < -1) throw_tarnex(0, "Var was removed from the model");
    return v->index;
}

// The X values of the variables, one engine list call per run of variables
// of the same model.
std::vector<double> solution_values(const std::vector<const py::object *> &vars) {
    // Vars are grouped into runs of consecutive entries from the same model. Example: models A, A,
    // B, A make three engine calls of 2, 1 and 1 indices.
    std::vector<double> values(vars.size());
    std::size_t start = 0;
    while (start < vars.size()) {
        PyObject *cmodel = reinterpret_cast<ElementObject *>(vars[start]->ptr())->cmodel;
        std::size_t end = start;
        std::vector<int> ind;
        while (end < vars.size() &&
               reinterpret_cast<ElementObject *>(vars[end]->ptr())->cmodel == cmodel) {
            ind.push_back(solution_index(vars[end]->ptr()));
            ++end;
        }
        TNXmodel *model = model_of(cmodel);
        // Each call writes its run's values at offset start, so values keeps the input order.
        check_engine(model, TNXgetdblattrlist(model, "X", (int)ind.size(), ind.data(),
                                              values.data() + start));
        start = end;
    }
    return values;
}

}  // namespace

double linear_value(const LinTerms &terms) {
    std::vector<const py::object *> vars;
    for (const auto &v : terms.vars) vars.push_back(&v);
    // One X value per term, in term order, so x has as many entries as coeffs.
    std::vector<double> x = solution_values(vars);
    double value = terms.constant;
    for (std::size_t i = 0; i < x.size(); ++i) value += terms.coeffs[i] * x[i];
    return value;
}

double quad_value(const QuadTerms &terms) {
    std::vector<const py::object *> vars;
    for (std::size_t i = 0; i < terms.coeffs.size(); ++i) {
        // Two variables per term are pushed, so term i reads its values at x[2i] and x[2i+1].
        vars.push_back(&terms.vars1[i]);
        vars.push_back(&terms.vars2[i]);
    }
    std::vector<double> x = solution_values(vars);
    // The linear part's value, constant included, is computed with its own engine queries.
    double value = linear_value(terms.lin);
    for (std::size_t i = 0; i < terms.coeffs.size(); ++i)
        value += terms.coeffs[i] * x[2 * i] * x[2 * i + 1];
    return value;
}

}  // namespace nucleus
