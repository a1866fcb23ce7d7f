// Native handles around the engine's environment and model pointers. Other
// modules get the pointer through the exported `_engine_handle`, which takes
// only these two exact types; `_enginehandle` shows the address as an int.
#include "runtime/capi_table.h"
#include "nucleus.h"

namespace nucleus {

namespace {

// These casts are valid only for objects of ModelHandle_Type and EnvHandle_Type.
ModelHandleObject *model_handle(PyObject *o) { return reinterpret_cast<ModelHandleObject *>(o); }
EnvHandleObject *env_handle(PyObject *o) { return reinterpret_cast<EnvHandleObject *>(o); }

void model_dealloc(PyObject *self) {
    // The model is destroyed before the environment reference is dropped, so the environment
    // object is still held while its model is destroyed.
    if (model_handle(self)->model) tnx_model_destroy(model_handle(self)->model);
    Py_CLEAR(model_handle(self)->env);
    Py_TYPE(self)->tp_free(self);
}

PyObject *model_pointer(PyObject *self, void *) {
    // A disposed model, whose pointer is NULL, reads as 0.
    return PyLong_FromVoidPtr(model_handle(self)->model);
}

PyObject *model_repr(PyObject *self) {
    if (!model_handle(self)->model)
        return PyUnicode_FromString("<tarnexpy model handle, disposed>");
    return PyUnicode_FromFormat("<tarnexpy model handle %p>", model_handle(self)->model);
}

void env_dealloc(PyObject *self) {
    // A NULL environment pointer is skipped, so a handle without an environment frees cleanly.
    if (env_handle(self)->env) tnx_env_release(env_handle(self)->env);
    Py_TYPE(self)->tp_free(self);
}

PyObject *env_pointer(PyObject *self, void *) {
    return PyLong_FromVoidPtr(env_handle(self)->env);
}

PyGetSetDef model_getset[] = {
    {"_enginehandle", model_pointer, nullptr,
     "The engine's model address as an int; 0 once the model is disposed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef env_getset[] = {
    {"_enginehandle", env_pointer, nullptr, "The engine's environment address as an int.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// No tp_new is set here, so these handles are created from C.
PyTypeObject ModelHandle_Type = [] {
    PyTypeObject t = static_type(
        "tarnexpy._nucleus.ModelHandle", sizeof(ModelHandleObject),
        "Handle of an engine model (the _cmodel of a model and its elements).");
    t.tp_dealloc = model_dealloc;
    t.tp_repr = model_repr;
    t.tp_getset = model_getset;
    return t;
}();

PyTypeObject EnvHandle_Type = [] {
    PyTypeObject t = static_type("tarnexpy._nucleus.EnvHandle", sizeof(EnvHandleObject),
                                 "Handle of an engine environment (the _cenv of a model).");
    t.tp_dealloc = env_dealloc;
    t.tp_getset = env_getset;
    return t;
}();

// Unlike engine_handle, this throws C++ exceptions and accepts model handles only.
TNXmodel *model_of(PyObject *cmodel) {
    if (!Py_IS_TYPE(cmodel, &ModelHandle_Type))
        throw py::type_error(std::string("expected a model handle, not '") +
                             Py_TYPE(cmodel)->tp_name + "'");
    TNXmodel *model = model_handle(cmodel)->model;
    if (!model) throw_tarnex(TNX_ERROR_INVALID_ARGUMENT, "Model has been disposed");
    return model;
}

// void *(PyObject *): the engine pointer of a model or environment handle;
// NULL with an exception set for anything else or a disposed model.
void *engine_handle(PyObject *handle) noexcept {
    // Because it is exported through the C API and is noexcept, errors are reported as Python
    // exceptions plus a NULL return instead of thrown.
    if (!handle || handle == Py_None) {
        PyErr_SetString(PyExc_ValueError, "Model is not available (None)");
        return nullptr;
    }
    // An environment pointer is returned without a NULL check.
    if (Py_IS_TYPE(handle, &EnvHandle_Type)) return env_handle(handle)->env;
    if (!Py_IS_TYPE(handle, &ModelHandle_Type)) {
        PyErr_Format(PyExc_TypeError, "Expected a model handle, got %.200s",
                     Py_TYPE(handle)->tp_name);
        return nullptr;
    }
    TNXmodel *model = model_handle(handle)->model;
    // A disposed model returns NULL with ValueError set.
    if (!model) PyErr_SetString(PyExc_ValueError, "Model has been disposed");
    return model;
}

void ready_handles(PyObject *module) {
    // The types are readied before the exporter is published. The checks short-circuit, and the
    // first failure raises the pending Python error.
    if (PyType_Ready(&ModelHandle_Type) < 0 || PyType_Ready(&EnvHandle_Type) < 0 ||
        tnx_capi_export(module, "_engine_handle", reinterpret_cast<void *>(&engine_handle),
                        TNX_SIG_PTR) < 0)
        throw py::error_already_set();
}

}  // namespace nucleus
