// The members that the constraint handles MConstr, MQConstr and MGenConstr
// share beyond those of every element handle: the constructor, the text form
// and the model's count of their kind of constraint.
#include <optional>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/element_handle.h"
#include "arrays/array_views.h"
#include "runtime/lazy_modules.h"
#include "runtime/tarnex_engine.h"

namespace arrayexpr::handle {

namespace {

// The model's count of the class's kind of constraint; nullopt when the
// handle has no model or the engine cannot tell.
std::optional<int> model_count(const Traits &t, py::handle self) {
    py::object cmodel = tnx::get_attr(self, TNX_NAME("_cmodel"));
    if (cmodel.is_none()) return std::nullopt;
    void *model = ptr_function()(cmodel.ptr());
    if (!model) throw py::error_already_set();
    int count = 0;
    if (TNXgetintattr(static_cast<TNXmodel *>(model), t.count_attr, &count) != 0)
        return std::nullopt;
    return count;
}

// The count that the handle's own count method gives: the model's, read
// natively unless its class overrides the method. nullopt for no count.
std::optional<long long> handle_count(const Traits &t, py::handle self) {
    if (keeps_member(t, self, t.count_member)) return model_count(t, self);
    py::object count = tnx::call_method(self, tnx::interned(t.count_member));
    if (count.is_none()) return std::nullopt;
    const long long n = PyLong_AsLongLong(tnx::own(PyNumber_Index(count.ptr())).ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

}  // namespace

py::object constr_init(const Traits &t, PyObject *const *args) {
    py::handle self = args[0], arr = args[1];
    if (!tnx::is_instance(arr, tnx::get_attr(tnx::numpy(), TNX_NAME("ndarray"))))
        tnx::raise_bare(PyExc_AssertionError);
    py::object cmodel = first_model(arr);
    tnx::set_attr(self, TNX_NAME("_cmodel"), cmodel);
    tnx::set_attr(self, tnx::interned(t.array_field), arr);
    return py::none();
}

py::object constr_repr(const Traits &t, PyObject *const *args) {
    py::handle self = args[0];
    py::object shape = tnx::get_attr(self, TNX_NAME("shape"));
    bool pending = false, removed = false;
    if (!tnx::get_attr(self, TNX_NAME("_cmodel")).is_none()) {
        // The count comes before the indices; indices count from 0, so one
        // at or beyond the count is not in the model yet. Without a count
        // only the pending marker tells.
        std::optional<long long> count;
        if (t.count_member) count = handle_count(t, self);
        for (std::int32_t index : handle_indices(t, self)) {
            pending |= index == -1 || (count && index >= *count);
            removed |= index <= -2;
        }
    }
    return tnx::own(PyUnicode_FromFormat("<%s %S%s%s>", t.class_name, shape.ptr(),
                                         pending ? " *awaiting model update*" : "",
                                         removed ? " (some removed)" : ""));
}

py::object constr_count(const Traits &t, PyObject *const *args) {
    py::handle self = args[0];
    if (tnx::get_attr(self, TNX_NAME("_cmodel")).is_none()) return py::none();
    return py::int_(model_count(t, self).value_or(0));
}

}  // namespace arrayexpr::handle
