// Private declarations of tarnexpy._nucleus: the object layouts, the type
// objects and the mechanisms the type files share.
#ifndef NUCLEUS_NUCLEUS_H
#define NUCLEUS_NUCLEUS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <new>
#include <string>
#include <vector>

#include "runtime/cxx_errors.h"
#include "runtime/nucleus_layout.h"
#include "runtime/stack_guard.h"
#include "runtime/tarnex_engine.h"

namespace nucleus {

namespace py = pybind11;

inline constexpr const char *kModuleName = "tarnexpy._nucleus";

// ---- object layouts -------------------------------------------------------

// What a removal request has done to an element so far.
enum Removal : int {
    kKept = 0,
    kRemovalSubmitted = 1,  // the engine drops it at the next update
    kRemovalDeferred = 2,   // still pending: removed right after it gets an index
};

// Var, Constr, QConstr and GenConstr share this prefix.
struct ElementObject {
    PyObject_HEAD
    PyObject *cmodel;  // the model's handle object
    PyObject *name;    // name given when it was added, or NULL
    int index;         // >= 0 in the model, -1 pending, <= -2 removed
    int removal;       // Removal
};

struct GenConstrObject {
    ElementObject base;
    PyObject *resvar;  // the Var y of y = f(x)
    PyObject *tree;    // the _ExprTree of f(x)
};

struct ModelHandleObject {
    PyObject_HEAD
    TNXmodel *model;  // NULL once disposed
    PyObject *env;    // the EnvHandle, kept alive as long as the model
};

struct EnvHandleObject {
    PyObject_HEAD
    TNXenv *env;
};

struct TempConstrObject {
    PyObject_HEAD
    PyObject *lhs;
    PyObject *sense;
    PyObject *rhs;
};

struct ExprTreeObject {
    PyObject_HEAD
    PyObject *op;        // str
    PyObject *children;  // tuple of _ExprTree
    PyObject *value;     // the number of "const", the Var of "var", else None
};

struct NLExprObject {
    PyObject_HEAD
    PyObject *root;  // _ExprTree
};

// ---- type objects ---------------------------------------------------------

// A static type holding what every type here sets; the caller adds its slots.
inline PyTypeObject static_type(const char *name, Py_ssize_t basicsize, const char *doc,
                                unsigned long flags = Py_TPFLAGS_DEFAULT) {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
    t.tp_name = name;
    t.tp_basicsize = basicsize;
    t.tp_doc = doc;
    t.tp_flags = flags;
    return t;
}

// Dealloc, and traverse and clear for a collected type, of a type whose
// references are exactly the listed fields (each may be NULL).
template <class Object, PyObject *Object::*... Fields>
struct OwnedRefs {
    static Object *fields(PyObject *self) { return reinterpret_cast<Object *>(self); }

    static int traverse(PyObject *self, visitproc visit, void *arg) {
        for (PyObject *field : {fields(self)->*Fields...}) Py_VISIT(field);
        return 0;
    }

    static void clear_field(PyObject *&field) { Py_CLEAR(field); }

    static int clear(PyObject *self) {
        (clear_field(fields(self)->*Fields), ...);
        return 0;
    }

    static void dealloc(PyObject *self) {
        clear(self);
        Py_TYPE(self)->tp_free(self);
    }

    // A collected object may head a long chain of its kind (cont_ref links,
    // nested trees); the trashcan frees such a chain without one C stack
    // frame per link.
    static void gc_dealloc(PyObject *self) {
        PyObject_GC_UnTrack(self);
        Py_TRASHCAN_BEGIN(self, gc_dealloc)
        clear(self);
        Py_TYPE(self)->tp_free(self);
        Py_TRASHCAN_END
    }

    static void install(PyTypeObject &t) {
        t.tp_dealloc = dealloc;
        if (t.tp_flags & Py_TPFLAGS_HAVE_GC) {
            t.tp_dealloc = gc_dealloc;
            t.tp_traverse = traverse;
            t.tp_clear = clear;
        }
    }
};

extern PyTypeObject LinExpr_Type;
extern PyTypeObject QuadExpr_Type;
extern PyTypeObject Var_Type;
extern PyTypeObject Constr_Type;
extern PyTypeObject QConstr_Type;
extern PyTypeObject GenConstr_Type;
extern PyTypeObject TempConstr_Type;
extern PyTypeObject GenExpr_Type;
extern PyTypeObject NLExpr_Type;
extern PyTypeObject ExprTree_Type;
extern PyTypeObject ModelHandle_Type;
extern PyTypeObject EnvHandle_Type;

// Readies every type and adds the public ones to the module.
void ready_linexpr(PyObject *module);
void ready_quadexpr(PyObject *module);
void ready_elements(PyObject *module);
void ready_tempconstr(PyObject *module);
void ready_exprtree(PyObject *module);
void ready_handles(PyObject *module);
// Readies the type and adds it to the module under `name`.
void add_type(PyObject *module, const char *name, PyTypeObject *type);
// The module-level helpers of the model class.
extern PyMethodDef model_build_methods[];
extern PyMethodDef model_upkeep_methods[];

// ---- error boundary -------------------------------------------------------

// Every slot and method runs its body through one of these: they turn C++
// exceptions into a set Python exception, and take the native entry guard,
// since converting an operand can run Python code that comes back here.
using tnx::set_error_from_current_exception;

template <class F>
PyObject *guard(F &&body) noexcept {
    tnx::NativeEntry entry;
    if (!entry) return nullptr;
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <class F>
int guard_int(F &&body) noexcept {
    tnx::NativeEntry entry;
    if (!entry) return -1;
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

inline py::object steal(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

// A new str of the UTF-8 text; raises on failure.
inline PyObject *new_str(const std::string &text) {
    return steal(PyUnicode_FromString(text.c_str())).release().ptr();
}

// Raises TarnexError(code, message) of tarnexpy._errkinds.
[[noreturn]] void throw_tarnex(int code, const std::string &message);
// Raises TarnexError(status, the model's last error text).
[[noreturn]] void throw_engine(TNXmodel *model, int status);
inline void check_engine(TNXmodel *model, int status) {
    if (status != 0) throw_engine(model, status);
}

// ---- numbers and kinds ----------------------------------------------------

// Real numbers: int, float, bool and every numbers.Real (NumPy's scalars).
bool is_number(PyObject *obj);
double to_double(PyObject *obj);

enum class Kind { Unknown, Number, Var, Lin, Quad };
Kind classify(PyObject *obj);

inline bool is_var(PyObject *o) { return Py_IS_TYPE(o, &Var_Type); }
inline bool is_linexpr(PyObject *o) { return Py_IS_TYPE(o, &LinExpr_Type); }
inline bool is_quadexpr(PyObject *o) { return Py_IS_TYPE(o, &QuadExpr_Type); }
inline bool is_exprtree(PyObject *o) { return Py_IS_TYPE(o, &ExprTree_Type); }
inline bool is_nlexpr(PyObject *o) { return PyObject_TypeCheck(o, &NLExpr_Type); }
bool is_element(PyObject *o);
// The owner kind (TNX_OWNER_*) of an element's type.
int owner_kind(PyObject *element);

// ---- expressions as C++ term buffers --------------------------------------

// Terms hold strong references to their variables, so Python code run while
// an operand is read cannot free them.
struct LinTerms {
    double constant = 0.0;
    std::vector<double> coeffs;
    std::vector<py::object> vars;
    void add_term(double c, PyObject *var) {
        coeffs.push_back(c);
        vars.push_back(borrow(var));
    }
};

struct QuadTerms {
    LinTerms lin;
    std::vector<double> coeffs;
    std::vector<py::object> vars1;
    std::vector<py::object> vars2;
    void add_term(double c, PyObject *v1, PyObject *v2) {
        coeffs.push_back(c);
        vars1.push_back(borrow(v1));
        vars2.push_back(borrow(v2));
    }
};

// Appends scale times the whole value of the expression, cont_ref chain
// included. Refuses malformed fields with TypeError or ValueError.
void read_linexpr(PyObject *le, double scale, LinTerms &out);
void read_quadexpr(PyObject *qe, double scale, QuadTerms &out);
// Appends scale times a number, Var, LinExpr or QuadExpr.
void read_operand(PyObject *obj, Kind kind, double scale, QuadTerms &out);

// Stores a new reference in a field, releasing the old one afterwards.
inline void replace_field(PyObject *&field, py::object value) {
    PyObject *old = field;
    field = value.release().ptr();
    Py_XDECREF(old);
}

// Overwrites the expression with exactly these terms (new lists, cont_ref
// None); a QuadExpr keeps its linexpr object and overwrites that.
void store_linexpr(PyObject *le, const LinTerms &terms);
void store_quadexpr(PyObject *qe, const QuadTerms &terms);
// Appends the terms to the expression's own lists and adds the constant.
void append_linexpr(PyObject *le, const LinTerms &terms);
// A list of floats and a list of the objects, both new.
py::object float_list(const std::vector<double> &values);
py::object object_list(const std::vector<py::object> &items);

// Whether `target` occurs in the cont_ref chain that starts at `start`.
bool chain_reaches(PyObject *start, PyObject *target, PyTypeObject *type);

// New expressions holding exactly these terms (cont_ref None).
py::object make_linexpr(const LinTerms &terms);
py::object make_quadexpr(const QuadTerms &terms);
// The product of two linear forms.
QuadTerms multiply_linear(const LinTerms &a, const LinTerms &b);

// Canonical form: see merge_terms in kernels.h.
void normalize_terms(LinTerms &terms);
void normalize_terms(QuadTerms &terms);

// Texts of expressions and elements.
std::string term_text(const LinTerms &terms);
std::string term_text(const QuadTerms &terms);
std::string element_str(PyObject *element);
std::string float_text(double value);

// Value under the engine's X of the model that owns each variable.
double linear_value(const LinTerms &terms);
double quad_value(const QuadTerms &terms);

// ---- elements and model handles -------------------------------------------

// The engine model behind a handle object; TypeError for any other object,
// TarnexError once disposed.
TNXmodel *model_of(PyObject *cmodel);

// Runs call(model) with the engine model taken right before it, after every
// conversion of the arguments: Python code run by a conversion may dispose
// of the model. A failed status raises TarnexError with the model's text.
template <class Call>
void engine_call(PyObject *cmodel, Call &&call) {
    TNXmodel *model = model_of(cmodel);
    check_engine(model, call(model));
}

// A new element of the given type, pending (-1) in the model of `cmodel`.
py::object new_element(PyTypeObject *type, PyObject *cmodel, PyObject *name);

// A new TempConstr(lhs, sense, rhs).
py::object make_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs);

// ---- operators of Var, LinExpr and QuadExpr -------------------------------

extern PyNumberMethods expr_number_methods;
PyObject *expr_richcompare(PyObject *self, PyObject *other, int op);

// Interned strings used everywhere.
struct Names {
    PyObject *less_equal;     // "<"
    PyObject *greater_equal;  // ">"
    PyObject *equal;          // "="
};
const Names &names();

}  // namespace nucleus

#endif  // NUCLEUS_NUCLEUS_H
