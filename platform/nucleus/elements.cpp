// The model's elements: Var, Constr, QConstr and GenConstr. They carry the
// model handle and their index; every public attribute name that is not
// theirs is an optimizer attribute, read and written through _propaccess.
#include "nucleus.h"

namespace nucleus {

namespace {

// Each row links one element Python type to its engine owner code, the attribute that holds its
// caption and the prefix used for unnamed text.
struct KindInfo {
    PyTypeObject *type;
    int owner;
    const char *type_name;
    const char *name_attr;  // the engine's caption attribute
    const char *prefix;     // of the text of an unnamed element
};

const KindInfo kKinds[] = {
    {&Var_Type, TNX_OWNER_VAR, "Var", "Tag", "var"},
    {&Constr_Type, TNX_OWNER_CONSTR, "Constr", "Caption", "constr"},
    {&QConstr_Type, TNX_OWNER_QCONSTR, "QConstr", "QCaption", "qconstr"},
    {&GenConstr_Type, TNX_OWNER_GENCONSTR, "GenConstr", "GCaption", "genconstr"},
};

const KindInfo &info_of(PyObject *element) {
    for (const auto &k : kKinds)
        if (Py_IS_TYPE(element, k.type)) return k;
    throw py::type_error("not a model element");
}

ElementObject *elem(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }

PyObject *propaccess_function(const char *name) {
    static PyObject *module = nullptr;  // kept for the life of the process
    if (!module) module = steal(PyImport_ImportModule("tarnexpy._propaccess")).release().ptr();
    // The module is imported only once. Each call returns a new reference to the function, or NULL
    // with the error set.
    return PyObject_GetAttrString(module, name);
}

bool is_public(PyObject *name) {
    // Empty names and names starting with '_' are not optimizer attributes and keep ordinary
    // attribute handling.
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) != '_';
}

std::string utf8(PyObject *str) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(str, &size);
    if (!text) throw py::error_already_set();
    // The size is passed on, so embedded null characters are kept.
    return std::string(text, size);
}

// The name the engine holds, or "" when it cannot be read now.
std::string engine_name(PyObject *element, const KindInfo &kind) {
    ElementObject *e = elem(element);
    // A pending element (-1) or a removed one (-2 or less) has no engine row. cmodel must also be
    // a ModelHandle whose model pointer is still set. Any failure along the way gives "".
    if (e->index < 0 || !Py_IS_TYPE(e->cmodel, &ModelHandle_Type)) return "";
    TNXmodel *model = reinterpret_cast<ModelHandleObject *>(e->cmodel)->model;
    char *text = nullptr;
    if (!model || TNXgetstrattrelement(model, kind.name_attr, e->index, &text) != 0 || !text)
        return "";
    return text;
}

std::string given_name(PyObject *element) {
    // name is NULL for an element created without a non-empty str name.
    PyObject *name = elem(element)->name;
    return name && PyUnicode_Check(name) ? utf8(name) : "";
}

// ---- slots ------------------------------------------------------------------

void tp_dealloc(PyObject *self) {
    Py_CLEAR(elem(self)->cmodel);
    Py_CLEAR(elem(self)->name);
    // Only GenConstr carries the two extra references. tp_free runs after every reference has been
    // dropped.
    if (Py_IS_TYPE(self, &GenConstr_Type)) {
        auto *g = reinterpret_cast<GenConstrObject *>(self);
        Py_CLEAR(g->resvar);
        Py_CLEAR(g->tree);
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject *tp_str(PyObject *self) {
    return guard([&] { return new_str(element_str(self)); });
}

PyObject *tp_repr(PyObject *self) {
    return guard([&] {
        const KindInfo &kind = info_of(self);
        ElementObject *e = elem(self);
        std::string head = std::string("<tarnexpy.") + kind.type_name + " ";
        std::string text;
        // A removed element always shows "(removed)". A pending element shows "(pending)" only
        // when it has no given name, so a pending Var named "x" reads <tarnexpy.Var x>.
        if (e->index <= -2)
            text = head + "(removed)>";
        else if (e->index == -1 && given_name(self).empty())
            text = head + "(pending)>";
        else
            text = head + element_str(self) + ">";
        return new_str(text);
    });
}

PyObject *tp_getattro(PyObject *self, PyObject *name) {
    PyObject *found = PyObject_GenericGetAttr(self, name);
    // Generic lookup comes first, so real members, methods and getsets win. Only an AttributeError
    // on a public name falls through to _propaccess._getattr(element, name); other errors pass
    // through unchanged.
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError) || !is_public(name)) return found;
    PyErr_Clear();
    return guard([&] {
        py::object getattr = steal(propaccess_function("_getattr"));
        return PyObject_CallFunctionObjArgs(getattr.ptr(), self, name, nullptr);
    });
}

int tp_setattro(PyObject *self, PyObject *name, PyObject *value) {
    // Every public name, whether it exists or not, goes to _setattr. Only private names reach the
    // generic setter.
    if (!is_public(name)) return PyObject_GenericSetAttr(self, name, value);
    return guard_int([&] {
        // A null value means deletion, which is refused for optimizer attributes.
        if (!value)
            throw py::attribute_error("cannot delete optimizer attribute '" + utf8(name) + "'");
        py::object setattr = steal(propaccess_function("_setattr"));
        // The setter's return value is stolen and dropped at once.
        steal(PyObject_CallFunctionObjArgs(setattr.ptr(), self, name, value, nullptr));
        return 0;
    });
}

// ---- members ----------------------------------------------------------------

PyObject *cindex(PyObject *self, PyObject *) { return PyLong_FromLong(elem(self)->index); }

PyObject *get_cmodel(PyObject *self, void *) { return Py_NewRef(elem(self)->cmodel); }
PyObject *get_index(PyObject *self, void *) { return PyLong_FromLong(elem(self)->index); }

PyObject *get_resvar(PyObject *self, void *) {
    // resvar and tree may be NULL, and then they read as None.
    PyObject *v = reinterpret_cast<GenConstrObject *>(self)->resvar;
    return Py_NewRef(v ? v : Py_None);
}

PyObject *get_tree(PyObject *self, void *) {
    PyObject *t = reinterpret_cast<GenConstrObject *>(self)->tree;
    return Py_NewRef(t ? t : Py_None);
}

PyMethodDef methods[] = {
    {"__cindex__", cindex, METH_NOARGS,
     "__cindex__()\n--\n\nIndex in the model: -1 awaiting the model update, -2 or less removed."},
    {nullptr, nullptr, 0, nullptr},
};

// Every element kind exposes the same index, each under its own name: _colno, _rowno, _qconstrno
// or _genconstrno.
PyGetSetDef var_getset[] = {
    {"_cmodel", get_cmodel, nullptr, "Handle of the owning model.", nullptr},
    {"_colno", get_index, nullptr, "Column in the model (-1 pending, <= -2 removed).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef constr_getset[] = {
    {"_cmodel", get_cmodel, nullptr, "Handle of the owning model.", nullptr},
    {"_rowno", get_index, nullptr, "Row in the model (-1 pending, <= -2 removed).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef qconstr_getset[] = {
    {"_cmodel", get_cmodel, nullptr, "Handle of the owning model.", nullptr},
    {"_qconstrno", get_index, nullptr,
     "Quadratic constraint index in the model (-1 pending, <= -2 removed).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef genconstr_getset[] = {
    {"_cmodel", get_cmodel, nullptr, "Handle of the owning model.", nullptr},
    {"_genconstrno", get_index, nullptr,
     "General constraint index in the model (-1 pending, <= -2 removed).", nullptr},
    {"_resvar", get_resvar, nullptr, "The result variable y of y = f(x).", nullptr},
    {"_tree", get_tree, nullptr, "The expression tree of f(x).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots all four element types share.
PyTypeObject element_type(const char *name, Py_ssize_t basicsize, PyGetSetDef *getset,
                          const char *doc) {
    PyTypeObject t = static_type(name, basicsize, doc);
    t.tp_dealloc = tp_dealloc;
    t.tp_repr = tp_repr;
    t.tp_str = tp_str;
    t.tp_getattro = tp_getattro;
    t.tp_setattro = tp_setattro;
    t.tp_methods = methods;
    t.tp_getset = getset;
    return t;
}

}  // namespace

PyTypeObject Var_Type = [] {
    PyTypeObject t = element_type("tarnexpy.Var", sizeof(ElementObject), var_getset,
                                  "A decision variable of a model (made by Model.addVar).");
    // Only Var gets number methods and rich comparison, so arithmetic and comparisons on a
    // variable go through the expression slots.
    t.tp_as_number = &expr_number_methods;
    t.tp_richcompare = expr_richcompare;
    return t;
}();

PyTypeObject Constr_Type = element_type("tarnexpy.Constr", sizeof(ElementObject), constr_getset,
                                       "A linear constraint of a model.");

PyTypeObject QConstr_Type = element_type("tarnexpy.QConstr", sizeof(ElementObject), qconstr_getset,
                                        "A quadratic constraint of a model.");

PyTypeObject GenConstr_Type = element_type("tarnexpy.GenConstr", sizeof(GenConstrObject),
                                          genconstr_getset,
                                          "A general constraint y = f(x) of a model.");

bool is_element(PyObject *o) {
    for (const auto &k : kKinds)
        if (Py_IS_TYPE(o, k.type)) return true;
    return false;
}

int owner_kind(PyObject *element) { return info_of(element).owner; }

std::string element_str(PyObject *element) {
    const KindInfo &kind = info_of(element);
    ElementObject *e = elem(element);
    // The engine's name comes first, then the given name, then the prefix with the index. For
    // example, an unnamed Constr at index 3 reads "constr3", and an unnamed pending GenConstr
    // reads "<pending GenConstr>".
    std::string name = engine_name(element, kind);
    if (name.empty()) name = given_name(element);
    if (!name.empty()) return name;
    if (e->index >= 0) return kind.prefix + std::to_string(e->index);
    // Any index below -1 reads as removed.
    return std::string(e->index == -1 ? "<pending " : "<removed ") + kind.type_name + ">";
}

py::object new_element(PyTypeObject *type, PyObject *cmodel, PyObject *name) {
    py::object obj = steal(type->tp_alloc(type, 0));
    ElementObject *e = elem(obj.ptr());
    e->cmodel = Py_NewRef(cmodel);
    // An empty or non-str name is stored as NULL, so given_name reads it as "".
    bool named = name && PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0;
    e->name = named ? Py_NewRef(name) : nullptr;
    // Every new element starts pending at index -1 and marked kept.
    e->index = -1;
    e->removal = kKept;
    return obj;
}

void ready_elements(PyObject *module) {
    // Identity hash: the comparisons build constraints instead of testing.
    Var_Type.tp_hash = PyBaseObject_Type.tp_hash;
    for (const auto &k : kKinds) {
        if (PyType_Ready(k.type) < 0) throw py::error_already_set();
        PyObject *dict = k.type->tp_dict;
        py::object type_name = steal(PyUnicode_FromString(k.type_name));
        py::object type_enum = steal(PyLong_FromLong(k.owner));
        // _typename and _typeenum are written into each ready type's dict. PyType_Modified then
        // invalidates cached lookups so that the new entries are seen.
        if (PyDict_SetItemString(dict, "_typename", type_name.ptr()) < 0 ||
            PyDict_SetItemString(dict, "_typeenum", type_enum.ptr()) < 0)
            throw py::error_already_set();
        PyType_Modified(k.type);
        if (PyModule_AddObjectRef(module, k.type_name, reinterpret_cast<PyObject *>(k.type)) < 0)
            throw py::error_already_set();
    }
}

}  // namespace nucleus
