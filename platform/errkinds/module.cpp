// tarnexpy._errkinds: the package's exception class and the engine's error
// texts for the other native modules.
#include "runtime/capi_table.h"
#include "runtime/main_interpreter.h"
#include "errkinds.h"

namespace py = pybind11;

namespace {

void export_native(py::module_ &m, const char *name, void *fn,
                   const char *signature) {
    // A negative result means tnx_capi_export has set a Python error, and error_already_set
    // carries that error out of the module initializer.
    if (tnx_capi_export(m.ptr(), name, fn, signature) < 0)
        throw py::error_already_set();
}

}  // namespace

TNX_PYBIND11_MODULE(_errkinds, m) {
    m.doc() = "The exception class of tarnexpy.";
    m.attr("TarnexError") = errkinds::make_tarnex_error("tarnexpy._errkinds");
    // Both error-text functions are exported as raw pointers under the TNX_SIG_ERRMSG signature so
    // that other native modules can call them.
    export_native(m, "_get_model_errormsg_string",
                  reinterpret_cast<void *>(&errkinds::model_errormsg_string),
                  TNX_SIG_ERRMSG);
    export_native(m, "_get_env_errormsg_string",
                  reinterpret_cast<void *>(&errkinds::env_errormsg_string),
                  TNX_SIG_ERRMSG);
}
