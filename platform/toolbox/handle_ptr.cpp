#include "runtime/capi_table.h"
#include "toolbox.h"

namespace toolbox {

// The handles are objects of _nucleus, which alone can tell a model handle
// from an environment handle or from any other object; it is asked through
// its exported function, bound on first use.
void *handle_ptr(PyObject *handle) noexcept {
    static tnx_ptr_fn engine_handle = nullptr;
    if (!engine_handle) {
        engine_handle = reinterpret_cast<tnx_ptr_fn>(
            tnx_capi_import_from("tarnexpy._nucleus", "_engine_handle", TNX_SIG_PTR));
        if (!engine_handle) return nullptr;
    }
    return engine_handle(handle);
}

}  // namespace toolbox
