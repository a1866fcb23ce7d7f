/*
 * Implements a callable type whose instances wrap a C++ implementation together with a parameter
 * list written as text, so that native code binds arguments as a Python function does.
 * make_closure parses the text into a Signature (names, literal defaults, star and double-star
 * positions) and then builds the object. native_vectorcall binds each call's arguments into an
 * array of slots ordered as the parameters, appends the closure, and runs the implementation under
 * a NativeEntry. The namespace set by set_module_namespace is what lookup_global and __globals__
 * read, with builtins_of as the fallback.
 */
#include "native_function.h"
#include "stack_guard.h"

#include <structmember.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace tnx {
namespace {

// Owned reference to the namespace set by set_module_namespace. While it is null, lookups go
// straight to the builtins.
PyObject *g_namespace = nullptr;

// How a call's arguments map onto the parameters.
struct Signature {
    // Index i of names, of defaults and of a call's slot array all refer to the same parameter, in
    // the order the text lists them.
    std::vector<PyObject *> names;     // interned, owned
    std::vector<PyObject *> defaults;  // owned; nullptr where required
    Py_ssize_t npositional = 0;        // parameters before the star (or all)
    Py_ssize_t npositional_defaults = 0;
    // Both indices are -1 when the parameter is absent; a bare star has no entry in names at all.
    Py_ssize_t star = -1;              // index of the *args parameter
    Py_ssize_t dstar = -1;             // index of the **kwargs parameter (the last)
};

// Instance layout. vectorcall, dict and weakrefs sit at the offsets that __vectorcalloffset__,
// __dictoffset__ and __weaklistoffset__ report to the type.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Receives the slot array: one borrowed entry per parameter, followed by the closure.
    NativeImpl impl;
    Signature *sig;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *text_signature;
    PyObject *defaults;    // tuple or None
    PyObject *kwdefaults;  // dict or None
    PyObject *closure;     // handed to the implementation after the parameters; or NULL
    PyObject *dict;
    PyObject *weakrefs;
};

// Only spaces and newlines are stripped; a tab stays part of the parameter.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Splits a parameter text at the commas outside quotes.
std::vector<std::string_view> split_params(std::string_view text) {
    std::vector<std::string_view> out;
    // The open quote character: a comma inside quotes, as in a default of ',', does not split the
    // text.
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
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
    // An empty text gives no parameters, but a trailing comma gives a final empty entry. 'a,'
    // yields 'a' and '', which parse_params then rejects.
    if (!last.empty() || !out.empty()) out.push_back(last);
    return out;
}

// A default value written as a Python literal.
PyObject *parse_literal(std::string_view lit) {
    // The accepted defaults are None, True, False, quoted strings, floats and decimal integers.
    if (lit == "None") Py_RETURN_NONE;
    if (lit == "True") Py_RETURN_TRUE;
    if (lit == "False") Py_RETURN_FALSE;
    // Escapes inside the quotes are not processed; the characters between the quotes become the
    // string unchanged.
    if (lit.size() >= 2 && (lit.front() == '\'' || lit.front() == '"') &&
        lit.back() == lit.front())
        return PyUnicode_FromStringAndSize(lit.data() + 1, (Py_ssize_t)lit.size() - 2);
    std::string text(lit);
    // A dot, an exponent letter or 'inf' selects float parsing, so '1e-3' and '-inf' become
    // floats.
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
    // Text that PyLong_FromString leaves unread after the digits is reported as an unsupported
    // default.
    if (v && end && *end) {
        Py_DECREF(v);
        PyErr_Format(PyExc_SystemError, "unsupported default value '%s'", text.c_str());
        return nullptr;
    }
    return v;
}

// Accepts null and partly filled signatures; entries of defaults may be null.
void free_signature(Signature *sig) {
    if (!sig) return;
    for (PyObject *o : sig->names) Py_XDECREF(o);
    for (PyObject *o : sig->defaults) Py_XDECREF(o);
    delete sig;
}

// Always returns null, so that each parse error can be a single return statement; sig is freed
// here.
Signature *malformed(Signature *sig, const char *text, const char *why) {
    PyErr_Format(PyExc_SystemError, "malformed parameter list '%s': %s", text, why);
    free_signature(sig);
    return nullptr;
}

// Parameters are read left to right: positional ones first, keyword-only ones after a bare or
// named star, and a ** parameter last. For 'a, b=1, *args, c, **kw' this gives npositional 2,
// npositional_defaults 1, star 2, c keyword-only at 3, and dstar 4.
Signature *parse_params(const char *text) {
    if (!text) text = "";
    auto sig = new Signature();
    bool kwonly = false;
    for (std::string_view p : split_params(text)) {
        if (p.empty()) return malformed(sig, text, "empty parameter");
        // Nothing may follow the ** parameter, so dstar is always the last index.
        if (sig->dstar >= 0) return malformed(sig, text, "parameter after **");
        const bool is_dstar = p.starts_with("**");
        if (is_dstar) {
            p.remove_prefix(2);
            if (p.empty() || p.find('=') != std::string_view::npos)
                return malformed(sig, text, "** needs a name and takes no default");
            PyObject *pyname = PyUnicode_FromStringAndSize(p.data(), (Py_ssize_t)p.size());
            if (!pyname) {
                free_signature(sig);
                return nullptr;
            }
            // Interning lets find_param match the interned keyword names of a call by identity,
            // without comparing text.
            PyUnicode_InternInPlace(&pyname);
            sig->dstar = (Py_ssize_t)sig->names.size();
            sig->names.push_back(pyname);
            sig->defaults.push_back(nullptr);
            continue;
        }
        // p is non-empty here, so front() is defined.
        const bool is_star = p.front() == '*';
        if (is_star) {
            // A second star, bare or named, is rejected because the first one already set kwonly.
            if (kwonly) return malformed(sig, text, "second star");
            kwonly = true;
            p.remove_prefix(1);
            // A bare star only starts the keyword-only parameters.
            if (p.empty()) continue;
        }
        std::string_view name = p, lit;
        if (size_t eq = p.find('='); eq != std::string_view::npos) {
            name = trim(p.substr(0, eq));
            lit = trim(p.substr(eq + 1));
        }
        if (is_star && !lit.empty()) return malformed(sig, text, "default of a star parameter");
        // Keyword-only parameters may omit defaults after defaulted ones, as in Python; positional
        // ones may not, so 'a=1, b' fails.
        if (!kwonly && lit.empty() && sig->npositional_defaults > 0)
            return malformed(sig, text, "parameter without default follows default");
        PyObject *pyname = PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size());
        if (pyname) PyUnicode_InternInPlace(&pyname);
        PyObject *dflt = nullptr;
        if (pyname && !lit.empty()) dflt = parse_literal(lit);
        if (!pyname || (!lit.empty() && !dflt)) {
            Py_XDECREF(pyname);
            free_signature(sig);
            return nullptr;
        }
        // A named star parameter counts toward neither npositional nor the positional defaults.
        if (is_star) {
            sig->star = (Py_ssize_t)sig->names.size();
        } else if (!kwonly) {
            sig->npositional++;
            if (dflt) sig->npositional_defaults++;
        }
        sig->names.push_back(pyname);
        sig->defaults.push_back(dflt);
    }
    return sig;
}

// Tries identity first, the usual match thanks to interning, and only then equality. Errors from
// that comparison are dropped and count as no match.
Py_ssize_t find_param(const Signature &sig, PyObject *key) {
    for (size_t i = 0; i < sig.names.size(); ++i)
        if (sig.names[i] == key) return (Py_ssize_t)i;
    for (size_t i = 0; i < sig.names.size(); ++i) {
        int eq = PyObject_RichCompareBool(sig.names[i], key, Py_EQ);
        if (eq < 0) PyErr_Clear();
        if (eq > 0) return (Py_ssize_t)i;
    }
    return -1;
}

// The errors of a failed binding, worded as Python words them for its own
// functions.

void too_many_positional(const NativeFunction *self, Py_ssize_t nargs, PyObject *const *slots) {
    // Builds Python's wording. For 'a, b=1' called with three positional arguments the message
    // reads 'takes from 1 to 2 positional arguments but 3 were given'.
    const Signature &sig = *self->sig;
    Py_ssize_t kwonly_given = 0;
    // Counts keyword-only parameters already filled by keyword; the message then adds, for one of
    // them, ' positional arguments (and 1 keyword-only argument)'.
    for (Py_ssize_t i = sig.npositional; i < (Py_ssize_t)sig.names.size(); ++i)
        if (i != sig.star && i != sig.dstar && slots[i]) ++kwonly_given;
    std::string takes;
    bool plural = true;
    if (sig.npositional_defaults) {
        takes = "from " + std::to_string(sig.npositional - sig.npositional_defaults) + " to " +
                std::to_string(sig.npositional);
    } else {
        takes = std::to_string(sig.npositional);
        plural = sig.npositional != 1;
    }
    std::string kwonly;
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" +
                 (kwonly_given != 1 ? "s" : "") + ")";
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given",
                 self->qualname, takes.c_str(), plural ? "s" : "", nargs, kwonly.c_str(),
                 nargs == 1 && !kwonly_given ? "was" : "were");
}

void missing_arguments(const NativeFunction *self, const char *kind,
                       const std::vector<PyObject *> &names) {
    std::string listed;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        // Joins names as Python does: 'a' alone, 'a' and 'b' for two, 'a', 'b', and 'c' for three.
        if (i > 0) listed += n == 2 ? " and " : (i + 1 == n ? ", and " : ", ");
        const char *utf8 = PyUnicode_AsUTF8(names[i]);
        listed += '\'';
        listed += utf8 ? utf8 : "?";
        listed += '\'';
    }
    PyErr_Clear();  // a failed name conversion only shortens the message
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", self->qualname,
                 (Py_ssize_t)n, kind, n == 1 ? "" : "s", listed.c_str());
}

// Binds the arguments of a call to the parameters in the order and with the
// checks of a Python function call. On success every slot holds a borrowed
// reference (the star parameter's tuple is kept by `star_tuple`).
bool bind_arguments(const NativeFunction *self, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **slots, py::object &star_tuple,
                    py::object &extra_keywords) {
    // Steps run in this order: positionals into their slots, the surplus into the star tuple,
    // keywords by name, then the too-many and missing checks, then the defaults. The too-many
    // check follows the keywords so its message can count keyword-only arguments already given.
    const Signature &sig = *self->sig;
    const Py_ssize_t nparams = (Py_ssize_t)sig.names.size();
    for (Py_ssize_t i = 0; i < nparams; ++i) slots[i] = nullptr;

    // Positional arguments fill slots directly only up to the number of positional parameters;
    // without a star, any surplus triggers the too-many error below.
    const Py_ssize_t ntaken = nargs < sig.npositional ? nargs : sig.npositional;
    for (Py_ssize_t i = 0; i < ntaken; ++i) slots[i] = args[i];

    if (sig.star >= 0) {
        const Py_ssize_t nextra = nargs - ntaken;
        PyObject *t = PyTuple_New(nextra);
        if (!t) return false;
        star_tuple = py::reinterpret_steal<py::object>(t);
        for (Py_ssize_t i = 0; i < nextra; ++i)
            PyTuple_SET_ITEM(t, i, Py_NewRef(args[ntaken + i]));
        // The slot borrows from star_tuple, which the caller keeps alive for the whole call.
        slots[sig.star] = t;
    }
    if (sig.dstar >= 0) {
        PyObject *d = PyDict_New();
        if (!d) return false;
        extra_keywords = py::reinterpret_steal<py::object>(d);
        slots[sig.dstar] = d;
    }

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            const Py_ssize_t idx = find_param(sig, key);
            // With a ** parameter, unknown names and the names of the star and ** parameters
            // themselves go into its dictionary instead of raising, as in Python.
            if (sig.dstar >= 0 && (idx < 0 || idx == sig.star || idx == sig.dstar)) {
                // Keyword values follow the positional ones in args, so keyword k sits at index
                // nargs + k.
                if (PyDict_SetItem(slots[sig.dstar], key, args[nargs + k]) < 0) return false;
                continue;
            }
            if (idx < 0 || idx == sig.star) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             self->qualname, key);
                return false;
            }
            // A slot already filled by a positional argument or an earlier keyword makes this
            // keyword a duplicate.
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             self->qualname, key);
                return false;
            }
            slots[idx] = args[nargs + k];
        }
    }

    if (nargs > sig.npositional && sig.star < 0) {
        too_many_positional(self, nargs, slots);
        return false;
    }

    std::vector<PyObject *> missing;
    // Positional gaps are reported before keyword-only ones, so a call missing both names only the
    // positional ones.
    for (Py_ssize_t i = 0; i < sig.npositional; ++i)
        if (!slots[i] && !sig.defaults[i]) missing.push_back(sig.names[i]);
    if (!missing.empty()) {
        missing_arguments(self, "positional", missing);
        return false;
    }
    for (Py_ssize_t i = sig.npositional; i < nparams; ++i)
        if (!slots[i] && !sig.defaults[i] && i != sig.dstar) missing.push_back(sig.names[i]);
    if (!missing.empty()) {
        missing_arguments(self, "keyword-only", missing);
        return false;
    }
    for (Py_ssize_t i = 0; i < nparams; ++i)
        if (!slots[i]) slots[i] = sig.defaults[i];
    return true;
}

PyObject *native_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *self = reinterpret_cast<NativeFunction *>(callable);
    const Py_ssize_t nparams = (Py_ssize_t)self->sig->names.size();
    // Up to seven parameters plus the closure fit in this stack array; larger signatures use the
    // vector.
    PyObject *small[8];
    std::vector<PyObject *> large;
    PyObject **slots = small;
    if (nparams + 1 > 8) {
        large.resize(nparams + 1);
        slots = large.data();
    }
    py::object star_tuple, extra_keywords;
    // PyVectorcall_NARGS strips the offset flag bit from nargsf.
    if (!bind_arguments(self, args, PyVectorcall_NARGS(nargsf), kwnames, slots, star_tuple,
                        extra_keywords))
        return nullptr;
    // The closure is the function's own reference, which it keeps for the
    // length of the call.
    py::object closure = py::reinterpret_borrow<py::object>(self->closure);
    // The closure, possibly null, goes in the slot just after the parameters.
    slots[nparams] = self->closure;
    // A native function can reach itself again through Python code
    // (__getattr__, properties, callbacks).
    NativeEntry entry;
    // When the entry tests false, the call returns null without running the implementation.
    if (!entry) return nullptr;
    NativeImpl impl = self->impl;
    return guarded([&] { return impl(slots); });
}

PyObject *native_call(PyObject *callable, PyObject *args, PyObject *kwargs) {
    // Calls made with a tuple and a dict take the same vectorcall path as every other call.
    return PyVectorcall_Call(callable, args, kwargs);
}

PyObject *native_descr_get(PyObject *func, PyObject *obj, PyObject *) {
    // Looked up on the class, or with None as the instance, the function itself is returned; on an
    // instance it becomes a bound method.
    if (!obj || obj == Py_None) return Py_NewRef(func);
    return PyMethod_New(func, obj);
}

// Only the fields that Python code can point back at the function: the
// attribute dictionary, the writable __module__ and the mutable
// __kwdefaults__ dictionary (and its type, which every instance holds).
int native_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<NativeFunction *>(op);
    // Each instance of a heap type holds a reference to its type, so the type is visited too.
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->dict);
    Py_VISIT(self->module);
    Py_VISIT(self->defaults);
    Py_VISIT(self->kwdefaults);
    Py_VISIT(self->closure);
    return 0;
}

int native_clear(PyObject *op) {
    auto *self = reinterpret_cast<NativeFunction *>(op);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->module);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->kwdefaults);
    Py_CLEAR(self->closure);
    return 0;
}

void native_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<NativeFunction *>(op);
    // The type is read before the object is freed and released last, because the instance held a
    // reference to it.
    PyTypeObject *type = Py_TYPE(op);
    // Untracked first, so the collector never visits the object while it is being torn down.
    PyObject_GC_UnTrack(op);
    if (self->weakrefs) PyObject_ClearWeakRefs(op);
    // native_clear releases the fields Python code can reach; the remaining fields are released
    // after it.
    native_clear(op);
    free_signature(self->sig);
    Py_XDECREF(self->name);
    Py_XDECREF(self->qualname);
    Py_XDECREF(self->doc);
    Py_XDECREF(self->text_signature);
    PyObject_GC_Del(op);
    Py_DECREF(type);
}

PyObject *native_repr(PyObject *op) {
    auto *self = reinterpret_cast<NativeFunction *>(op);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, op);
}

// The namespace its call-time look-ups read.
PyObject *native_globals(PyObject *, void *) {
    // Returns None until a namespace has been set.
    return Py_NewRef(g_namespace ? g_namespace : Py_None);
}

// __module__ is the only writable entry, and T_OBJECT reads a null field as None. PyType_FromSpec
// reads the three offset entries to set up the instance dictionary, weak references and the
// vectorcall slot.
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

// __dict__ uses the generic accessors on the dict field that __dictoffset__ locates.
PyGetSetDef native_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", native_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *make_native_function_type() {
    {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *)native_dealloc},
            {Py_tp_traverse, (void *)native_traverse},
            {Py_tp_clear, (void *)native_clear},
            {Py_tp_call, (void *)native_call},
            {Py_tp_descr_get, (void *)native_descr_get},
            {Py_tp_repr, (void *)native_repr},
            {Py_tp_members, native_members},
            {Py_tp_getset, native_getset},
            {0, nullptr},
        };
        // Instances are only made by make_function: one made by calling the
        // type would have no parameters to bind against.
        PyType_Spec sig = {
            "tarnexpy.native_function",
            sizeof(NativeFunction),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                Py_TPFLAGS_IMMUTABLETYPE,
            slots,
        };
        // Null, with an error set, when the type cannot be made.
        return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&sig));
    }
}

PyTypeObject *native_function_type() {
    // Kept from the first call that succeeds; a failure leaves it null, so a later call tries
    // again.
    static PyTypeObject *type = nullptr;
    if (!type) type = make_native_function_type();
    return type;
}

// __defaults__ and __kwdefaults__ as Python keeps them: the defaults of the
// trailing positional parameters as a tuple and those of keyword-only
// parameters in a dictionary, each None when there are none.
bool default_attributes(const Signature &sig, py::object &defaults, py::object &kwdefaults) {
    py::object positional = py::reinterpret_steal<py::object>(PyList_New(0));
    py::object keyword_only = py::reinterpret_steal<py::object>(PyDict_New());
    if (!positional || !keyword_only) return false;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)sig.names.size(); ++i) {
        PyObject *d = sig.defaults[i];
        if (!d) continue;
        // The index decides where a default goes: before npositional it is appended to the tuple
        // in order, after it into the dict by name. So 'a, b=1, *, c=2' gives (1,) and {'c': 2}.
        const int rc = i < sig.npositional ? PyList_Append(positional.ptr(), d)
                                            : PyDict_SetItem(keyword_only.ptr(), sig.names[i], d);
        if (rc < 0) return false;
    }
    defaults = PyList_GET_SIZE(positional.ptr()) == 0
                   ? py::none()
                   : py::reinterpret_steal<py::object>(PyList_AsTuple(positional.ptr()));
    kwdefaults = PyDict_GET_SIZE(keyword_only.ptr()) == 0 ? py::none() : keyword_only;
    // False only when the tuple conversion failed; kwdefaults is always set by that point.
    return bool(defaults);
}

}  // namespace

PyObject *make_function(const FuncDef &def, const char *module_name, const char *class_name) {
    // A class name becomes the scope of the qualified name, and no closure is attached.
    return make_closure(def, module_name, class_name, nullptr);
}

PyObject *make_closure(const FuncDef &def, const char *module_name, const char *scope,
                       PyObject *closure) {
    PyTypeObject *type = native_function_type();
    if (!type) return nullptr;
    // Parsed once per function; every call then binds against this signature.
    Signature *sig = parse_params(def.params);
    if (!sig) return nullptr;
    py::object defaults, kwdefaults;
    if (!default_attributes(*sig, defaults, kwdefaults)) {
        free_signature(sig);
        return nullptr;
    }
    auto *self = PyObject_GC_New(NativeFunction, type);
    if (!self) {
        free_signature(sig);
        return nullptr;
    }
    self->vectorcall = native_vectorcall;
    self->impl = def.impl;
    self->sig = sig;
    // Every pointer field is set before the checks below, so a failure can release the object
    // through native_dealloc, with nulls where creation failed.
    self->dict = self->weakrefs = nullptr;
    self->closure = Py_XNewRef(closure);
    self->defaults = defaults.release().ptr();
    self->kwdefaults = kwdefaults.release().ptr();
    self->name = PyUnicode_InternFromString(def.name);
    // Scope 'Model' with name 'solve' gives qualname 'Model.solve'.
    self->qualname = scope ? PyUnicode_FromFormat("%s.%s", scope, def.name)
                           : PyUnicode_FromString(def.name);
    self->module = PyUnicode_InternFromString(module_name);
    self->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    // __text_signature__ wraps the parameter text in parentheses: 'x, y=0' becomes '(x, y=0)'.
    self->text_signature = PyUnicode_FromFormat("(%s)", def.params ? def.params : "");
    PyObject *op = reinterpret_cast<PyObject *>(self);
    if (!self->name || !self->qualname || !self->module || !self->doc ||
        !self->text_signature) {
        Py_DECREF(op);
        return nullptr;
    }
    // Tracked only once every field is valid.
    PyObject_GC_Track(op);
    return op;
}

// Null for any object that is not a native function, and also when the type cannot be made, with
// that error dropped.
NativeImpl native_impl_of(PyObject *obj) {
    PyTypeObject *type = native_function_type();
    if (!type) {
        PyErr_Clear();
        return nullptr;
    }
    return Py_IS_TYPE(obj, type) ? reinterpret_cast<NativeFunction *>(obj)->impl : nullptr;
}

// As Python finds the builtins of its own functions.
PyObject *builtins_of(PyObject *globals) {
    // The interned key is made once and kept for the process.
    static PyObject *key = nullptr;
    if (!key && !(key = PyUnicode_InternFromString("__builtins__"))) return nullptr;
    if (globals) {
        PyObject *b = PyDict_GetItemWithError(globals, key);
        if (b) {
            // A module in __builtins__ contributes its dictionary and a dict is used as it is; any
            // other value falls through to the interpreter's current builtins.
            if (PyModule_Check(b)) return PyModule_GetDict(b);
            if (PyDict_Check(b)) return b;
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    PyObject *b = PyEval_GetBuiltins();
    if (!b && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no builtins");
    return b;
}

void set_module_namespace(PyObject *dict) {
    // The new namespace gains its reference before the old one is released, so setting the same
    // dict again works, and null clears the namespace.
    Py_XINCREF(dict);
    Py_XSETREF(g_namespace, dict);
}

PyObject *module_namespace() { return g_namespace; }

// Looks in the module namespace, then the builtins, as a Python global name lookup does, raising
// NameError when neither holds the name. Returns a new reference.
PyObject *lookup_global(PyObject *name) {
    if (g_namespace) {
        PyObject *value = PyDict_GetItemWithError(g_namespace, name);
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject *builtins = builtins_of(g_namespace);
    if (!builtins) return nullptr;
    PyObject *value = PyDict_GetItemWithError(builtins, name);
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

// Throws error_already_set instead of returning null.
PyObject *intern_name(const char *literal) {
    PyObject *name = PyUnicode_InternFromString(literal);
    if (!name) throw py::error_already_set();
    return name;
}

PyObject *interned(const char *text) {
    // Keyed by the address of the text and not its content, so it suits string literals; each
    // entry lives for the process.
    static std::unordered_map<const char *, PyObject *> names;
    auto found = names.find(text);
    if (found != names.end()) return found->second;
    PyObject *name = intern_name(text);
    names.emplace(text, name);
    return name;
}

// Throws wherever lookup_global returns null, such as NameError for an unknown name.
py::object global_object(PyObject *name) {
    PyObject *value = lookup_global(name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace tnx
