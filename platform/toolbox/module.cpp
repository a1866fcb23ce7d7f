// tarnexpy._toolbox: shape and value helpers of the array modules.
#include "runtime/capi_table.h"
#include "runtime/main_interpreter.h"
#include "toolbox.h"

namespace py = pybind11;

// Registers the four function groups, then exports handle_ptr under "_ptr" with the pointer
// signature. A failed export throws the Python error that is set, so the module init fails.
TNX_PYBIND11_MODULE(_toolbox, m) {
    m.doc() = "Shape, value and product helpers of tarnexpy.";
    toolbox::register_values(m);
    toolbox::register_shapes(m);
    toolbox::register_refs(m);
    toolbox::register_matmul(m);
    if (tnx_capi_export(m.ptr(), "_ptr", reinterpret_cast<void *>(&toolbox::handle_ptr),
                        TNX_SIG_PTR) < 0)
        throw py::error_already_set();
}
