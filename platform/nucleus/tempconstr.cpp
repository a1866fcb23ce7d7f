// TempConstr(lhs, sense, rhs): what the comparisons return and
// Model.addConstr takes.
#include "nucleus.h"

#include <structmember.h>

namespace nucleus {

namespace {

TempConstrObject *tc(PyObject *o) { return reinterpret_cast<TempConstrObject *>(o); }

// The three arguments are stored as given, with no type checks; make_tempconstr also creates
// objects through this function.
PyObject *tp_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // An empty keyword dict is accepted, and a NULL one is too.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "TempConstr() takes no keyword arguments");
        return nullptr;
    }
    PyObject *lhs, *sense, *rhs;
    // Exactly three positional arguments are required; PyArg_UnpackTuple yields borrowed pointers,
    // so each is given its own reference below.
    if (!PyArg_UnpackTuple(args, "TempConstr", 3, 3, &lhs, &sense, &rhs)) return nullptr;
    // On allocation failure nullptr is returned with the allocator's error set, and no references
    // are taken.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // The object owns one strong reference to each side and to sense; Refs below handles these
    // three fields.
    tc(self)->lhs = Py_NewRef(lhs);
    tc(self)->sense = Py_NewRef(sense);
    tc(self)->rhs = Py_NewRef(rhs);
    return self;
}

using Refs = OwnedRefs<TempConstrObject, &TempConstrObject::lhs, &TempConstrObject::sense,
                       &TempConstrObject::rhs>;

// The sides' own str() may come back here.
PyObject *tp_repr(PyObject *self) {
    return guard([&] {
        // The %S format takes str() of each of the three stored objects.
        return PyUnicode_FromFormat("<tarnexpy.TempConstr: %S %S %S>", tc(self)->lhs,
                                    tc(self)->sense, tc(self)->rhs);
    });
}

// A comparison describes a constraint; taking it as true or false would
// silently give wrong answers (chained comparisons, `x in list`, NumPy's
// boolean comparison ufuncs).
int nb_bool(PyObject *) {
    // Setting an error and returning -1 makes bool(), if and the and/or operators raise TypeError
    // for a constraint.
    PyErr_SetString(PyExc_TypeError,
                    "a constraint has no truth value (chained comparisons such as "
                    "lb <= expr <= ub are not supported)");
    return -1;
}

PyNumberMethods number_methods = [] {
    // Only nb_bool is filled in; every other number slot stays null.
    PyNumberMethods m{};
    m.nb_bool = nb_bool;
    return m;
}();

// READONLY T_OBJECT members expose the stored objects directly and read as None if a field is
// NULL.
PyMemberDef members[] = {
    {"_lhs", T_OBJECT, offsetof(TempConstrObject, lhs), READONLY, "Left side."},
    {"_sense", T_OBJECT, offsetof(TempConstrObject, sense), READONLY,
     "The relation: '<', '>' or '='."},
    {"_rhs", T_OBJECT, offsetof(TempConstrObject, rhs), READONLY, "Right side."},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject TempConstr_Type = [] {
    // The GC flag matches the object's holding of references to arbitrary objects; Refs::install
    // fills the slots for the three owned fields.
    PyTypeObject t = static_type("tarnexpy.TempConstr", sizeof(TempConstrObject),
                                 "TempConstr(lhs, sense, rhs)\n\nA constraint description for "
                                 "Model.addConstr.",
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
    Refs::install(t);
    t.tp_repr = tp_repr;
    t.tp_as_number = &number_methods;
    t.tp_members = members;
    t.tp_new = tp_new;
    return t;
}();

py::object make_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs) {
    // PyTuple_Pack takes its own references, and args drops them when it goes out of scope, after
    // the TempConstr has taken its own.
    py::object args = steal(PyTuple_Pack(3, lhs, sense, rhs));
    return steal(tp_new(&TempConstr_Type, args.ptr(), nullptr));
}

// Registers the type on the module under the name TempConstr.
void ready_tempconstr(PyObject *module) { add_type(module, "TempConstr", &TempConstr_Type); }

}  // namespace nucleus
