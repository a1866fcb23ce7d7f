/*
 * Turns a raw engine handle's last error text into a new Python str. A null handle sets ValueError
 * and returns NULL.
 */
#include <cstring>

#include "runtime/tarnex_engine.h"
#include "errkinds.h"

namespace errkinds {

namespace {

PyObject *decode(const char *text) {
    // The engine promises non-NULL text; stay safe if it breaks that.
    if (!text) text = "";
    // With "replace", invalid UTF-8 becomes replacement characters instead of failing the decode.
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                "replace");
}

}  // namespace

PyObject *model_errormsg_string(void *model) {
    if (!model) {
        PyErr_SetString(PyExc_ValueError, "Model handle is NULL");
        return nullptr;
    }
    return decode(tnx_model_last_error(static_cast<TNXmodel *>(model)));
}

PyObject *env_errormsg_string(void *env) {
    if (!env) {
        PyErr_SetString(PyExc_ValueError, "Environment handle is NULL");
        return nullptr;
    }
    return decode(tnx_env_last_error(static_cast<TNXenv *>(env)));
}

}  // namespace errkinds
