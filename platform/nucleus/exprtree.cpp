// Expression trees (_ExprTree), the subclassable base GenExpr and the scalar
// nonlinear expression NLExpr. Trees are immutable: a node is built once by
// one of the class-level builders and shared freely afterwards.
#include <string>
#include <vector>

#include "expr_parts.h"

namespace nucleus {

namespace {

// These casts are valid only for objects of ExprTree_Type and NLExpr_Type.
ExprTreeObject *node(PyObject *o) { return reinterpret_cast<ExprTreeObject *>(o); }
NLExprObject *nl(PyObject *o) { return reinterpret_cast<NLExprObject *>(o); }

// The interned name of a node kind, made on first use and kept for the
// process: nodes are made by the million, the kinds are few.
PyObject *op_name(const char *op) {
    struct Kind {
        // The first comparison is by pointer, so repeated calls with the same string constant
        // match without comparing text.
        const char *literal;  // the text as first asked for
        std::string text;
        PyObject *name;  // owned
    };
    // Entries are never removed, and each entry keeps one reference to its name. The search is
    // linear because there are only a few kinds.
    static std::vector<Kind> known;
    for (const Kind &k : known)
        if (k.literal == op || k.text == op) return Py_NewRef(k.name);
    PyObject *name = PyUnicode_InternFromString(op);
    if (!name) throw py::error_already_set();
    // The table keeps the extra reference, and the caller gets the reference the intern call
    // returned.
    known.push_back({op, op, Py_NewRef(name)});
    return name;
}

// Takes ownership of children. value is only borrowed and gets its own reference, and NULL is
// stored as None, so all three fields are non-NULL.
py::object new_node(const char *op, py::object children, PyObject *value) {
    py::object kind = steal(op_name(op));
    py::object tree = steal(ExprTree_Type.tp_alloc(&ExprTree_Type, 0));
    node(tree.ptr())->op = kind.release().ptr();
    node(tree.ptr())->children = children.release().ptr();
    node(tree.ptr())->value = Py_NewRef(value ? value : Py_None);
    return tree;
}

py::object leaf(const char *op, PyObject *value) {
    // A leaf has an empty children tuple, which tree_text uses to tell it apart from an operator
    // node.
    return new_node(op, steal(PyTuple_New(0)), value);
}

void require_tree(PyObject *obj, const char *builder) {
    if (!is_exprtree(obj))
        throw py::type_error(std::string("_ExprTree.") + builder +
                             "() needs expression trees, not '" + Py_TYPE(obj)->tp_name + "'");
}

py::object var_leaf(PyObject *var) {
    if (!is_var(var))
        throw py::type_error(std::string("expected a Var, not '") + Py_TYPE(var)->tp_name + "'");
    return leaf("var", var);
}

py::object const_leaf(PyObject *value) {
    if (classify(value) != Kind::Number)
        throw py::type_error(std::string("a constant must be a real number, not '") +
                             Py_TYPE(value)->tp_name + "'");
    // The number object is kept as given, so an int stays an int and prints as one.
    return leaf("const", value);
}

py::object float_leaf(double value) {
    py::object number = steal(PyFloat_FromDouble(value));
    return leaf("const", number.ptr());
}

py::object binary(const char *op, PyObject *a, PyObject *b) {
    return new_node(op, steal(PyTuple_Pack(2, a, b)), nullptr);
}

py::object unary(const char *op, PyObject *a) {
    return new_node(op, steal(PyTuple_Pack(1, a)), nullptr);
}

// coefficient * body, with a unit coefficient left out.
py::object scaled(double coeff, py::object body) {
    // With 1.0 the body comes back unchanged. With 2.5 the result is (multiply 2.5 body), and -1.0
    // still gets a multiply node.
    if (coeff == 1.0) return body;
    py::object c = float_leaf(coeff);
    return binary("multiply", c.ptr(), body.ptr());
}

py::object linear_term_trees(const LinTerms &t) {
    py::object trees = steal(PyList_New(0));
    auto push = [&](py::object tree) {
        if (PyList_Append(trees.ptr(), tree.ptr()) < 0) throw py::error_already_set();
    };
    for (std::size_t i = 0; i < t.coeffs.size(); ++i)
        push(scaled(t.coeffs[i], var_leaf(t.vars[i].ptr())));
    // A constant of 0.0 is left out, and so is -0.0, because it compares equal.
    if (t.constant != 0.0) push(float_leaf(t.constant));
    return trees;
}

py::object quad_term_trees(const QuadTerms &t) {
    py::object trees = steal(PyList_New(0));
    for (std::size_t i = 0; i < t.coeffs.size(); ++i) {
        py::object x = var_leaf(t.vars1[i].ptr());
        // The pair is compared by object identity. The same Var on both sides becomes a square
        // node, so 3·x·x gives (multiply 3.0 (square x)).
        py::object product = t.vars1[i].ptr() == t.vars2[i].ptr()
                                 ? unary("square", x.ptr())
                                 : binary("multiply", x.ptr(), var_leaf(t.vars2[i].ptr()).ptr());
        if (PyList_Append(trees.ptr(), scaled(t.coeffs[i], product).ptr()) < 0)
            throw py::error_already_set();
    }
    return trees;
}

// One term stands for itself; none or several make a sum node.
py::object tree_of_terms(py::object terms) {
    // An empty list gives a plus node with no children, which stands for zero and prints as
    // "(plus)".
    if (PyList_GET_SIZE(terms.ptr()) == 1) return borrow(PyList_GET_ITEM(terms.ptr(), 0));
    return new_node("plus", steal(PyList_AsTuple(terms.ptr())), nullptr);
}

py::object coerce(PyObject *x) {
    // Trees pass through unchanged and an NLExpr gives its root. Anything else goes by classify.
    if (is_exprtree(x)) return borrow(x);
    if (is_nlexpr(x)) {
        // The root is NULL when the NLExpr was never initialized with a tree.
        if (!nl(x)->root) throw py::value_error("NLExpr has no expression tree");
        return borrow(nl(x)->root);
    }
    switch (classify(x)) {
    case Kind::Number: return leaf("const", x);
    case Kind::Var: return leaf("var", x);
    case Kind::Lin: return tree_of_terms(linear_term_trees(whole<LinTerms>(x)));
    case Kind::Quad: {
        QuadTerms t = whole<QuadTerms>(x);
        // The linear part's terms come first and the quadratic terms are appended after them, then
        // all of them are summed under one node.
        py::object terms = linear_term_trees(t.lin);
        py::object quad = quad_term_trees(t);
        Py_ssize_t end = PyList_GET_SIZE(terms.ptr());
        if (PyList_SetSlice(terms.ptr(), end, end, quad.ptr()) < 0) throw py::error_already_set();
        return tree_of_terms(terms);
    }
    default:
        throw py::type_error(std::string("cannot make an expression tree from a '") +
                             Py_TYPE(x)->tp_name + "' object");
    }
}

// Prefix text, built without recursion so deep trees print too.
std::string tree_text(PyObject *root) {
    struct Frame {
        PyObject *tree;
        // next is the index of the next child to visit.
        Py_ssize_t next;  // -1: not entered yet
    };
    std::string out;
    std::vector<Frame> stack{{root, -1}};
    while (!stack.empty()) {
        // tree and next are copied out of the frame because push_back below can reallocate the
        // vector and invalidate references into it.
        PyObject *tree = stack.back().tree;
        Py_ssize_t next = stack.back().next;
        PyObject *children = node(tree)->children;
        Py_ssize_t n = PyTuple_GET_SIZE(children);
        const char *op = PyUnicode_AsUTF8(node(tree)->op);
        if (!op) throw py::error_already_set();
        // A childless node other than plus is a leaf. A Var is printed through element_str, and
        // anything else through Python str. A childless plus still goes below and prints "(plus)".
        if (next == -1 && n == 0 && std::string_view(op) != "plus") {
            PyObject *value = node(tree)->value;
            out += is_var(value) ? element_str(value) : std::string(py::str(borrow(value)));
            stack.pop_back();
            continue;
        }
        if (next == -1) {
            out += "(";
            out += op;
            next = 0;
        }
        // Each child is preceded by a space, so 2x + 1 prints as (plus (multiply 2.0 x) 1.0), with
        // x in its element_str text.
        if (next < n) {
            stack.back().next = next + 1;
            out += " ";
            stack.push_back({PyTuple_GET_ITEM(children, next), -1});
        } else {
            out += ")";
            stack.pop_back();
        }
    }
    return out;
}

// ---- _ExprTree ----------------------------------------------------------------

using TreeRefs = OwnedRefs<ExprTreeObject, &ExprTreeObject::op, &ExprTreeObject::children,
                           &ExprTreeObject::value>;

PyObject *tree_str(PyObject *self) {
    return guard([&] { return new_str(tree_text(self)); });
}

PyObject *tree_repr(PyObject *self) {
    return guard([&] { return new_str("<_ExprTree " + tree_text(self) + ">"); });
}

// new_node sets all three fields, so these getters return them without a NULL check.
PyObject *get_op(PyObject *self, void *) { return Py_NewRef(node(self)->op); }
PyObject *get_children(PyObject *self, void *) { return Py_NewRef(node(self)->children); }
PyObject *get_value(PyObject *self, void *) { return Py_NewRef(node(self)->value); }

PyObject *from_var(PyObject *, PyObject *var) {
    return guard([&] { return var_leaf(var).release().ptr(); });
}

PyObject *from_constant(PyObject *, PyObject *value) {
    return guard([&] { return const_leaf(value).release().ptr(); });
}

// The whole of an operand that must be of the expression type of Terms.
template <class Terms>
Terms read_checked(PyObject *expr, const char *builder) {
    // The type must match exactly, so a QuadExpr passed to a LinExpr builder is refused, and the
    // other way round.
    if (!Py_IS_TYPE(expr, ExprTraits<Terms>::type()))
        throw py::type_error(std::string("_ExprTree.") + builder + "() needs a " +
                             ExprTraits<Terms>::name);
    return whole<Terms>(expr);
}

PyObject *from_linexpr(PyObject *, PyObject *le) {
    return guard([&] {
        return tree_of_terms(linear_term_trees(read_checked<LinTerms>(le, "_from_linexpr")))
            .release()
            .ptr();
    });
}

PyObject *linexpr_terms(PyObject *, PyObject *le) {
    return guard([&] {
        return linear_term_trees(read_checked<LinTerms>(le, "_linexpr_terms")).release().ptr();
    });
}

PyObject *quadexpr_terms(PyObject *, PyObject *qe) {
    return guard([&] {
        return quad_term_trees(read_checked<QuadTerms>(qe, "_quadexpr_terms")).release().ptr();
    });
}

PyObject *from_plus(PyObject *, PyObject *args) {
    return guard([&] {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            require_tree(PyTuple_GET_ITEM(args, i), "_from_plus");
        // The argument tuple itself becomes the children tuple, which is possible because tuples
        // are immutable. With no arguments the node is a childless plus.
        return new_node("plus", borrow(args), nullptr).release().ptr();
    });
}

// Op is both the node kind and the text in messages. It always points to the same array, so
// op_name matches it on the pointer comparison.
template <const char *Op>
PyObject *from_binary(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        // FASTCALL passes the arguments unchecked, so the count is checked here.
        if (nargs != 2)
            throw py::type_error(std::string("_ExprTree._from_") + Op + "() takes 2 arguments");
        require_tree(args[0], Op);
        require_tree(args[1], Op);
        return binary(Op, args[0], args[1]).release().ptr();
    });
}

template <const char *Op>
PyObject *from_unary(PyObject *, PyObject *arg) {
    return guard([&] {
        require_tree(arg, Op);
        return unary(Op, arg).release().ptr();
    });
}

// Arrays with static storage, so their addresses can be template arguments.
constexpr char kMinus[] = "minus";
constexpr char kMultiply[] = "multiply";
constexpr char kDivide[] = "divide";
constexpr char kPow[] = "pow";
constexpr char kSquare[] = "square";
constexpr char kUminus[] = "uminus";

PyMethodDef tree_methods[] = {
    {"_from_var", from_var, METH_O | METH_STATIC, "_from_var(var)\n--\n\nA variable leaf."},
    {"_from_constant", from_constant, METH_O | METH_STATIC,
     "_from_constant(v)\n--\n\nA constant leaf holding the number v as given."},
    {"_from_linexpr", from_linexpr, METH_O | METH_STATIC,
     "_from_linexpr(le)\n--\n\nThe tree of a LinExpr: its one term, or the sum of its terms."},
    {"_linexpr_terms", linexpr_terms, METH_O | METH_STATIC,
     "_linexpr_terms(le)\n--\n\nOne tree per linear term, then the constant unless 0."},
    {"_quadexpr_terms", quadexpr_terms, METH_O | METH_STATIC,
     "_quadexpr_terms(qe)\n--\n\nOne tree per quadratic term (the linear part not included)."},
    {"_from_plus", from_plus, METH_VARARGS | METH_STATIC,
     "_from_plus(*trees)\n--\n\nOne sum node over the trees; with none, the value zero."},
    {"_from_minus", (PyCFunction)(void (*)(void))from_binary<kMinus>, METH_FASTCALL | METH_STATIC,
     "_from_minus(a, b)\n--\n\na - b"},
    {"_from_multiply", (PyCFunction)(void (*)(void))from_binary<kMultiply>,
     METH_FASTCALL | METH_STATIC, "_from_multiply(a, b)\n--\n\na * b"},
    {"_from_divide", (PyCFunction)(void (*)(void))from_binary<kDivide>,
     METH_FASTCALL | METH_STATIC, "_from_divide(a, b)\n--\n\na / b"},
    {"_from_pow", (PyCFunction)(void (*)(void))from_binary<kPow>, METH_FASTCALL | METH_STATIC,
     "_from_pow(base, exponent)\n--\n\nbase ** exponent"},
    {"_from_square", from_unary<kSquare>, METH_O | METH_STATIC, "_from_square(t)\n--\n\nt ** 2"},
    {"_from_uminus", from_unary<kUminus>, METH_O | METH_STATIC, "_from_uminus(t)\n--\n\n-t"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef tree_getset[] = {
    {"op", get_op, nullptr, "The node kind: plus, minus, multiply, divide, pow, square,\n"
                            "uminus, const or var.", nullptr},
    {"children", get_children, nullptr, "The operand trees (a tuple).", nullptr},
    {"value", get_value, nullptr, "The number of a const leaf, the Var of a var leaf, else None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- NLExpr -------------------------------------------------------------------

int nl_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"tree", nullptr};
    PyObject *tree = nullptr;
    // Takes exactly one argument, tree, given by position or by keyword. A parse failure returns
    // -1 with the exception already set.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NLExpr", const_cast<char **>(keywords),
                                     &tree))
        return -1;
    return guard_int([&] {
        require_tree(tree, "NLExpr");
        // Calling __init__ again replaces the root.
        replace_field(nl(self)->root, borrow(tree));
        return 0;
    });
}

PyObject *nl_str(PyObject *self) {
    return guard([&] {
        // Without a root, the text is a placeholder instead of an error.
        return new_str(nl(self)->root ? tree_text(nl(self)->root) : "<empty NLExpr>");
    });
}

PyObject *nl_repr(PyObject *self) {
    return guard([&] {
        py::object text = steal(nl_str(self));
        // %U inserts the str object made by nl_str.
        return PyUnicode_FromFormat("<tarnexpy.NLExpr: %U>", text.ptr());
    });
}

py::object new_nlexpr(py::object tree) {
    py::object expr = steal(NLExpr_Type.tp_alloc(&NLExpr_Type, 0));
    // The object is freshly allocated and its root is still NULL, so the tree's reference is moved
    // in directly.
    nl(expr.ptr())->root = tree.release().ptr();
    return expr;
}

PyObject *get_root(PyObject *self, void *) {
    if (!nl(self)->root) {
        // Raising AttributeError makes hasattr(e, "_root") false for an NLExpr that has no tree.
        PyErr_SetString(PyExc_AttributeError, "NLExpr has no expression tree");
        return nullptr;
    }
    return Py_NewRef(nl(self)->root);
}

int set_root(PyObject *self, PyObject *value, void *) {
    return guard_int([&] {
        if (!value) throw py::type_error("cannot delete NLExpr._root");
        if (!is_exprtree(value)) throw py::type_error("NLExpr._root must be an _ExprTree");
        replace_field(nl(self)->root, borrow(value));
        return 0;
    });
}

PyObject *nl_copy(PyObject *self, PyObject *) {
    return guard([&] {
        if (!nl(self)->root) throw py::value_error("NLExpr has no expression tree");
        // The copy shares the same immutable tree, so giving the copy a new _root leaves the
        // original alone.
        return new_nlexpr(borrow(nl(self)->root)).release().ptr();
    });
}

PyObject *nl_from_var(PyObject *, PyObject *var) {
    return guard([&] { return new_nlexpr(var_leaf(var)).release().ptr(); });
}

PyObject *nl_from_constant(PyObject *, PyObject *value) {
    return guard([&] { return new_nlexpr(const_leaf(value)).release().ptr(); });
}

PyObject *nl_coerce(PyObject *, PyObject *x) {
    // Returns the bare tree, not an NLExpr.
    return guard([&] { return coerce(x).release().ptr(); });
}

PyObject *nl_from_plus(PyObject *, PyObject *args) {
    return guard([&] {
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        py::object trees = steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(trees.ptr(), i, coerce(PyTuple_GET_ITEM(args, i)).release().ptr());
        return new_nlexpr(new_node("plus", trees, nullptr)).release().ptr();
    });
}

PyMethodDef nl_methods[] = {
    {"copy", nl_copy, METH_NOARGS,
     "copy()\n--\n\nA new NLExpr of the same tree; its _root can be replaced on its own."},
    {"_from_var", nl_from_var, METH_O | METH_STATIC, "_from_var(var)\n--\n\nNLExpr of a variable."},
    {"_from_constant", nl_from_constant, METH_O | METH_STATIC,
     "_from_constant(v)\n--\n\nNLExpr of the number v as given."},
    {"_coerce_to_exprtree", nl_coerce, METH_O | METH_STATIC,
     "_coerce_to_exprtree(x)\n--\n\nThe tree of a Var, LinExpr, QuadExpr, NLExpr or number."},
    {"_from_plus", nl_from_plus, METH_VARARGS | METH_STATIC,
     "_from_plus(*cells)\n--\n\nNLExpr of the sum of the cells; with none, the value zero."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef nl_getset[] = {
    {"_root", get_root, set_root, "The expression tree.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The type is built during static initialization. No tp_new is set here, so nodes come from the
// builders.
PyTypeObject ExprTree_Type = [] {
    PyTypeObject t = static_type(
        "tarnexpy._ExprTree", sizeof(ExprTreeObject),
        "An immutable node of a nonlinear expression, made by the _from_* builders.");
    TreeRefs::install(t);
    t.tp_repr = tree_repr;
    t.tp_str = tree_str;
    t.tp_methods = tree_methods;
    t.tp_getset = tree_getset;
    return t;
}();

PyTypeObject GenExpr_Type = [] {
    // The size is that of a bare PyObject. BASETYPE lets Python classes derive from it, and
    // PyType_GenericNew lets it be instantiated.
    PyTypeObject t = static_type("tarnexpy.GenExpr", sizeof(PyObject),
                                 "Base class of the nonlinear expressions.",
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
    t.tp_new = PyType_GenericNew;
    return t;
}();

PyTypeObject NLExpr_Type = [] {
    PyTypeObject t = static_type(
        "tarnexpy.NLExpr", sizeof(NLExprObject),
        "NLExpr(tree)\n\nA nonlinear expression holding one expression tree in _root.");
    OwnedRefs<NLExprObject, &NLExprObject::root>::install(t);
    t.tp_repr = nl_repr;
    t.tp_str = nl_str;
    t.tp_methods = nl_methods;
    t.tp_getset = nl_getset;
    t.tp_init = nl_init;
    t.tp_new = PyType_GenericNew;
    return t;
}();

void ready_exprtree(PyObject *module) {
    // tp_base is assigned here, before NLExpr is added, so that NLExpr derives from GenExpr.
    NLExpr_Type.tp_base = &GenExpr_Type;
    add_type(module, "_ExprTree", &ExprTree_Type);
    add_type(module, "GenExpr", &GenExpr_Type);
    add_type(module, "NLExpr", &NLExpr_Type);
}

}  // namespace nucleus
