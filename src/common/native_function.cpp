/*
 * Defines a Python callable type whose calls run a C++ NativeImpl. make_function parses the
 * definition's parameter text into a ParamSpec. Each call binds positional, star and keyword
 * arguments into an array of slots in parameter order, fills the rest from the parsed defaults,
 * then runs the impl. The objects carry the usual function attributes and bind as methods when
 * read from an instance. The file also keeps one module namespace dict, which lookup_global
 * searches before the builtins.
 */
#include "native_function.h"

#include <structmember.h>

#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace tnx {
namespace {

// Owned reference set by set_module_namespace; while null, lookups go straight to the builtins.
PyObject *g_namespace = nullptr;

// How a call's arguments map onto the parameters.
struct ParamSpec {
    std::vector<PyObject *> names;     // interned, owned
    std::vector<PyObject *> defaults;  // owned; nullptr where required
    Py_ssize_t npositional = 0;        // parameters before the star (or all)
    // -1 when there is no star parameter; the star parameter itself is never counted in
    // npositional.
    Py_ssize_t star = -1;              // index of the *args parameter
};

// The vectorcall, dict and weakrefs fields are published to the type through the
// __vectorcalloffset__, __dictoffset__ and __weaklistoffset__ members below.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    NativeImpl impl;
    ParamSpec *spec;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *text_signature;
    PyObject *defaults;    // tuple or None
    PyObject *kwdefaults;  // dict or None
    PyObject *dict;
    PyObject *weakrefs;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Splits a parameter text at the commas outside quotes.
std::vector<std::string_view> split_params(std::string_view text) {
    std::vector<std::string_view> out;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Inside quotes only the same quote character ends the run, so a string default such as
        // b='x,y' is not split; escapes are not recognised.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ',') {
            out.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    std::string_view last = trim(text.substr(start));
    // Empty text gives no parameters, but once a comma has been seen an empty last piece is kept,
    // so "a," yields two pieces and parse_params rejects the empty one.
    if (!last.empty() || !out.empty()) out.push_back(last);
    return out;
}

// A default value written as a Python literal.
PyObject *parse_literal(std::string_view lit) {
    if (lit == "None") Py_RETURN_NONE;
    if (lit == "True") Py_RETURN_TRUE;
    if (lit == "False") Py_RETURN_FALSE;
    // The characters between the quotes are taken as they stand, with no escape processing.
    if (lit.size() >= 2 && (lit.front() == '\'' || lit.front() == '"') &&
        lit.back() == lit.front())
        return PyUnicode_FromStringAndSize(lit.data() + 1, (Py_ssize_t)lit.size() - 2);
    std::string text(lit);
    // A '.', 'e', 'E' or "inf" anywhere selects float parsing: "1e3" gives 1000.0 and "-inf"
    // negative infinity; anything else is parsed as a base-10 integer.
    if (text.find_first_of(".eE") != std::string::npos ||
        text.find("inf") != std::string::npos) {
        PyObject *s = PyUnicode_FromString(text.c_str());
        if (!s) return nullptr;
        PyObject *f = PyFloat_FromString(s);
        Py_DECREF(s);
        return f;
    }
    char *end = nullptr;
    PyObject *v = PyLong_FromString(text.c_str(), &end, 10);
    // A leading part that parses as an integer is not enough: any characters left after it make
    // the default unsupported.
    if (v && end && *end) {
        Py_DECREF(v);
        PyErr_Format(PyExc_SystemError, "unsupported default value '%s'", text.c_str());
        return nullptr;
    }
    return v;
}

void free_spec(ParamSpec *spec) {
    if (!spec) return;
    for (PyObject *o : spec->names) Py_XDECREF(o);
    for (PyObject *o : spec->defaults) Py_XDECREF(o);
    delete spec;
}

// Example: "a, b=2, *rest, c=None" gives names [a, b, rest, c], defaults [null, 2, null, None],
// npositional 2 and star 2. On a malformed piece or literal it frees what was built and returns
// null with a Python error set; null text parses as no parameters.
ParamSpec *parse_params(const char *text) {
    auto spec = new ParamSpec();
    bool kwonly = false;
    for (std::string_view p : split_params(text ? text : "")) {
        if (p.empty()) {
            PyErr_Format(PyExc_SystemError, "malformed parameter list '%s'", text);
            free_spec(spec);
            return nullptr;
        }
        bool is_star = p.front() == '*';
        if (is_star) p.remove_prefix(1);
        std::string_view name = p, lit;
        if (size_t eq = p.find('='); eq != std::string_view::npos) {
            name = trim(p.substr(0, eq));
            lit = trim(p.substr(eq + 1));
        }
        PyObject *pyname = PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size());
        // Interned so that find_param can first match keyword names by identity.
        if (pyname) PyUnicode_InternInPlace(&pyname);
        PyObject *dflt = nullptr;
        if (pyname && !lit.empty()) dflt = parse_literal(lit);
        if (!pyname || (!lit.empty() && !dflt)) {
            Py_XDECREF(pyname);
            free_spec(spec);
            return nullptr;
        }
        // After the star parameter, every later parameter is keyword-only and is left out of
        // npositional.
        if (is_star) {
            spec->star = (Py_ssize_t)spec->names.size();
            kwonly = true;
        } else if (!kwonly) {
            spec->npositional++;
        }
        spec->names.push_back(pyname);
        spec->defaults.push_back(dflt);
    }
    return spec;
}

// Returns the index of the parameter named key, or -1. Identity is tried over all names before
// equality; an error raised by a comparison is cleared and counts as no match.
Py_ssize_t find_param(const ParamSpec &spec, PyObject *key) {
    for (size_t i = 0; i < spec.names.size(); ++i)
        if (spec.names[i] == key) return (Py_ssize_t)i;
    for (size_t i = 0; i < spec.names.size(); ++i) {
        int eq = PyObject_RichCompareBool(spec.names[i], key, Py_EQ);
        if (eq < 0) PyErr_Clear();
        if (eq > 0) return (Py_ssize_t)i;
    }
    return -1;
}

// Slots hold borrowed references: arguments from args, defaults from the spec, and the star tuple,
// which star_tuple owns until return. Example with "a, b=2, *rest, c": f(1, 5, 6, c=3) binds a=1,
// b=5, rest=(6,), c=3; f(1) binds b=2 and rest=(), then fails on the missing c.
PyObject *native_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *self = reinterpret_cast<NativeFunction *>(callable);
    const ParamSpec &spec = *self->spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nparams = (Py_ssize_t)spec.names.size();

    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **slots = small;
    if (nparams > 8) {
        large.resize(nparams);
        slots = large.data();
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) slots[i] = nullptr;

    // Extra positional arguments are an error only when there is no star parameter; otherwise they
    // go into the star tuple.
    if (nargs > spec.npositional && spec.star < 0) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     self->qualname, spec.npositional, spec.npositional == 1 ? "" : "s", nargs,
                     nargs == 1 ? "was" : "were");
        return nullptr;
    }
    const Py_ssize_t ntaken = nargs < spec.npositional ? nargs : spec.npositional;
    for (Py_ssize_t i = 0; i < ntaken; ++i) slots[i] = args[i];

    py::object star_tuple;
    if (spec.star >= 0) {
        Py_ssize_t nextra = nargs - ntaken;
        PyObject *t = PyTuple_New(nextra);
        if (!t) return nullptr;
        star_tuple = py::reinterpret_steal<py::object>(t);
        for (Py_ssize_t i = 0; i < nextra; ++i) {
            // PyTuple_SET_ITEM steals a reference, so each borrowed argument is increfed first.
            Py_INCREF(args[ntaken + i]);
            PyTuple_SET_ITEM(t, i, args[ntaken + i]);
        }
        slots[spec.star] = t;
    }

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = find_param(spec, key);
            if (idx < 0 || idx == spec.star) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             self->qualname, key);
                return nullptr;
            }
            // A slot already filled, by position or by an earlier keyword, makes the keyword a
            // duplicate.
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             self->qualname, key);
                return nullptr;
            }
            slots[idx] = args[nargs + k];
        }
    }

    // An unbound parameter takes its default; the first one without a default names the error.
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (slots[i]) continue;
        if (!spec.defaults[i]) {
            PyErr_Format(PyExc_TypeError, "%U() missing required argument: '%U'",
                         self->qualname, spec.names[i]);
            return nullptr;
        }
        slots[i] = spec.defaults[i];
    }

    NativeImpl impl = self->impl;
    // When impl runs, slots holds a value for every one of the nparams parameters; what the
    // guarded call returns is the call's result.
    return guarded([&] { return impl(slots); });
}

PyObject *native_call(PyObject *callable, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(callable, args, kwargs);
}

// Read through an instance it yields a bound method; read through the class (obj null or None) it
// yields the function itself.
PyObject *native_descr_get(PyObject *func, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        Py_INCREF(func);
        return func;
    }
    return PyMethod_New(func, obj);
}

void native_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<NativeFunction *>(op);
    PyObject_GC_UnTrack(op);
    if (self->weakrefs) PyObject_ClearWeakRefs(op);
    free_spec(self->spec);
    Py_XDECREF(self->name);
    Py_XDECREF(self->qualname);
    Py_XDECREF(self->module);
    Py_XDECREF(self->doc);
    Py_XDECREF(self->text_signature);
    Py_XDECREF(self->defaults);
    Py_XDECREF(self->kwdefaults);
    Py_XDECREF(self->dict);
    PyObject_GC_Del(op);
}

// Only the containers that can hold arbitrary objects are visited. The spec's defaults come from
// parse_literal and are None, bools, strings, floats or ints, which cannot form cycles.
int native_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<NativeFunction *>(op);
    Py_VISIT(self->dict);
    Py_VISIT(self->defaults);
    Py_VISIT(self->kwdefaults);
    return 0;
}

PyObject *native_repr(PyObject *op) {
    auto *self = reinterpret_cast<NativeFunction *>(op);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, op);
}

// __module__ is the only writable member. PyType_FromSpec reads the three offset members to set
// the type's dict, weak reference and vectorcall offsets.
PyMemberDef native_members[] = {
    {"__name__", T_OBJECT, offsetof(NativeFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeFunction, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), READONLY, nullptr},
    {"__text_signature__", T_OBJECT, offsetof(NativeFunction, text_signature), READONLY,
     nullptr},
    {"__defaults__", T_OBJECT, offsetof(NativeFunction, defaults), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(NativeFunction, kwdefaults), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFunction, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef native_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *native_function_type() {
    // Built on the first call and reused afterwards; PyType_FromSpec returns null with an error
    // set when it fails.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *)native_dealloc},
            {Py_tp_traverse, (void *)native_traverse},
            {Py_tp_call, (void *)native_call},
            {Py_tp_descr_get, (void *)native_descr_get},
            {Py_tp_repr, (void *)native_repr},
            {Py_tp_members, native_members},
            {Py_tp_getset, native_getset},
            {0, nullptr},
        };
        PyType_Spec spec = {
            "tarnexpy.native_function",
            sizeof(NativeFunction),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
            slots,
        };
        return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    }();
    return type;
}

}  // namespace

// Returns a new reference, or null with a Python error set. Every field that dealloc reads is
// assigned before the first failure check, so an early Py_DECREF releases a consistent object.
PyObject *make_function(const FuncDef &def, const char *module_name, const char *class_name) {
    PyTypeObject *type = native_function_type();
    if (!type) return nullptr;
    ParamSpec *spec = parse_params(def.params);
    if (!spec) return nullptr;
    auto *self = PyObject_GC_New(NativeFunction, type);
    if (!self) {
        free_spec(spec);
        return nullptr;
    }
    self->vectorcall = native_vectorcall;
    self->impl = def.impl;
    self->spec = spec;
    // PyObject_GC_New does not zero memory, so these are nulled before anything can fail.
    self->dict = self->weakrefs = nullptr;
    self->defaults = self->kwdefaults = nullptr;
    self->name = PyUnicode_InternFromString(def.name);
    self->qualname = class_name ? PyUnicode_FromFormat("%s.%s", class_name, def.name)
                                : PyUnicode_FromString(def.name);
    self->module = PyUnicode_InternFromString(module_name);
    self->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    self->text_signature = PyUnicode_FromFormat("(%s)", def.params ? def.params : "");
    PyObject *op = reinterpret_cast<PyObject *>(self);
    if (!self->name || !self->qualname || !self->module || !self->doc ||
        !self->text_signature) {
        Py_DECREF(op);
        return nullptr;
    }

    // Python keeps the defaults of the trailing positional parameters in
    // __defaults__ and those of keyword-only parameters in __kwdefaults__.
    py::list positional;
    py::dict keyword_only;
    // Example: "a, b=2, *rest, c=None" gives __defaults__ (2,) and __kwdefaults__ {'c': None}; a
    // kind with no defaults leaves its attribute None.
    for (Py_ssize_t i = 0; i < (Py_ssize_t)spec->names.size(); ++i) {
        PyObject *d = spec->defaults[i];
        if (!d) continue;
        if (i < spec->npositional) {
            if (PyList_Append(positional.ptr(), d) < 0) break;
        } else if (PyDict_SetItem(keyword_only.ptr(), spec->names[i], d) < 0) {
            break;
        }
    }
    if (PyErr_Occurred()) {
        Py_DECREF(op);
        return nullptr;
    }
    self->defaults = positional.empty() ? Py_NewRef(Py_None) : PyList_AsTuple(positional.ptr());
    self->kwdefaults = keyword_only.empty() ? Py_NewRef(Py_None) : keyword_only.release().ptr();
    if (!self->defaults) {
        Py_DECREF(op);
        return nullptr;
    }
    PyObject_GC_Track(op);
    return op;
}

// Takes a new reference to dict, which may be null, and releases the previous one.
void set_module_namespace(PyObject *dict) {
    Py_XINCREF(dict);
    Py_XSETREF(g_namespace, dict);
}

PyObject *module_namespace() { return g_namespace; }

// Returns a new reference from the namespace, else from the current builtins, else raises
// NameError. An error from a dict lookup, such as an unhashable name, returns null instead of
// falling through.
PyObject *lookup_global(PyObject *name) {
    if (g_namespace) {
        PyObject *value = PyDict_GetItemWithError(g_namespace, name);
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins) {
        PyObject *value = PyDict_GetItemWithError(builtins, name);
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

py::object global_object(PyObject *name) {
    PyObject *value = lookup_global(name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace tnx
