// Simple expressions and element indices: one argument as a scalar LinExpr
// or QuadExpr, the model index of one variable or constraint, and a linear
// expression array of single variables split into variables and values.
#include <cmath>
#include <utility>
#include <vector>

#include "arrays/array_views.h"
#include "cells/nucleus_cells.h"
#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "runtime/raise_errors.h"
#include "buildkit.h"

namespace buildkit {

namespace {

using tnx::is_instance;

py::object type_object(PyTypeObject *type) {
    return tnx::hold(reinterpret_cast<PyObject *>(type));
}

// expr._normalize(), its result ignored.
py::object normalized(py::object expr) {
    call_method(expr, TNX_NAME("_normalize"));
    return expr;
}

bool has_no_terms(py::handle expr) {
    return tnx::equals(call_method(expr, TNX_NAME("size")), 0);
}

// The text of `obj` as format(obj, "") gives it, followed by `tail`.
py::object formatted_with(py::handle obj, const char *tail) {
    py::object text = own(PyObject_Format(obj.ptr(), nullptr));
    return own(PyUnicode_FromFormat("%U%s", text.ptr(), tail));
}

bool negative(py::handle cindex) { return tnx::compare(cindex, py::int_(0), Py_LT); }

bool owned_by(py::handle model, py::handle element) {
    return tnx::truth(call_method(model, TNX_NAME("_owns"), element));
}

// The variable of a full-form cell that stores one term of coefficient 1
// (within 1e-06; a NaN coefficient is not) plus a constant, else null.
py::object unit_variable(PyObject *cell, PyTypeObject *linexpr) {
    TnxLinExprObject *e = tnx::linexpr_cell(cell, linexpr);
    if (tnx::linexpr_term_count(e) != 1) return {};
    // Both items held: the coefficient's conversion may run Python code.
    py::object coeff = tnx::hold(PyList_GET_ITEM(e->coeffs, 0));
    py::object var = tnx::hold(PyList_GET_ITEM(e->vars, 0));
    if (!(std::fabs(tnx::to_double(coeff) - 1.0) < 1e-06)) return {};
    return var;
}

}  // namespace

void not_in_model(const char *message) {
    py::object code = get_attr(TNX_GLOBAL("TNX"), TNX_NAME("ERROR_NOT_IN_MODEL"));
    tnx::throw_tarnex_error(code, py::str(message));
}

py::object simpleexpr(PyObject *const *args) {
    py::handle arg = args[0];
    py::object linexpr = type_object(linexpr_type());
    if (tnx::truth(call(TNX_GLOBAL("_isscalar"), arg)) || is_instance(arg, TNX_GLOBAL("Var")) ||
        is_instance(arg, linexpr))
        return normalized(call(linexpr, arg));
    if (is_instance(arg, TNX_GLOBAL("MVar")) || is_instance(arg, TNX_GLOBAL("MLinExpr")))
        return call(linexpr, call_method(arg, TNX_NAME("item")));
    if (is_instance(arg, TNX_GLOBAL("MQuadExpr"))) {
        // item() reads a compact array through its full form, so both forms
        // give the same value.
        py::object qe = call_method(arg, TNX_NAME("item"));
        if (has_no_terms(qe)) return normalized(call_method(qe, TNX_NAME("getLinExpr")));
        return normalized(qe);
    }
    py::object quadexpr = type_object(quadexpr_type());
    if (is_instance(arg, quadexpr)) {
        if (has_no_terms(arg))
            return normalized(call(linexpr, call_method(arg, TNX_NAME("getLinExpr"))));
        return normalized(call(quadexpr, arg));
    }
    tnx::throw_tarnex_error(-1, "Unable to convert argument to an expression");
}

py::object extract_varlike_cindex(PyObject *const *args) {
    py::handle source = args[0], model = args[1];
    py::object var;
    if (is_instance(source, TNX_GLOBAL("Var"))) {
        var = tnx::hold(source.ptr());
    } else if (is_instance(source, TNX_GLOBAL("MVar"))) {
        var = call_method(source, TNX_NAME("item"));
    } else {
        PyErr_SetObject(PyExc_TypeError, formatted_with(source, " is not a variable").ptr());
        throw py::error_already_set();
    }
    py::object cindex = call_method(var, TNX_NAME("__cindex__"));
    if (!model.is_none() && !owned_by(model, var)) not_in_model("Variable not in model");
    if (negative(cindex)) not_in_model("Variable not in model");
    return cindex;
}

py::object extract_constrlike_cindex(PyObject *const *args) {
    py::handle source = args[0], model = args[1];
    py::object constr;
    if (is_instance(source, TNX_GLOBAL("Constr")) || is_instance(source, TNX_GLOBAL("QConstr"))) {
        constr = tnx::hold(source.ptr());
    } else if (is_instance(source, TNX_GLOBAL("MConstr")) ||
               is_instance(source, TNX_GLOBAL("MQConstr"))) {
        constr = call_method(source, TNX_NAME("item"));
    } else {
        PyErr_SetObject(PyExc_TypeError, formatted_with(source, " is not a constraint").ptr());
        throw py::error_already_set();
    }
    py::object cindex = call_method(constr, TNX_NAME("__cindex__"));
    // A removed constraint is refused before its model is asked.
    if (negative(cindex)) not_in_model("Constraint not in model");
    if (!model.is_none() && !owned_by(model, constr)) not_in_model("Constraint not in model");
    return cindex;
}

py::object convert_mle_to_predvar_predval(PyObject *const *args) {
    tnx::numpy();
    py::object mle = tnx::hold(args[0]);
    if (tnx::truth(get_attr(mle, TNX_NAME("_is_compact"))))
        mle = call_method(mle, TNX_NAME("_to_full"));
    py::object learr = get_attr(mle, TNX_NAME("_learr"));

    PyTypeObject *linexpr = linexpr_type();
    tnx::ObjectArrayView cells(learr.ptr());
    std::vector<py::object> vars;
    vars.reserve(static_cast<size_t>(cells.size()));
    for (tnx::Index k = 0; k < cells.size(); ++k) {
        py::object cell = tnx::hold(cells[k]);
        py::object var = unit_variable(cell.ptr(), linexpr);
        if (!var) return py::make_tuple(py::none(), py::none());
        vars.push_back(std::move(var));
    }
    py::object vararr = tnx::new_object_array(cells.shape());
    tnx::ObjectArrayView(vararr.ptr(), true).fill([&](tnx::Index k) { return vars[k]; });
    py::object mvar = call(TNX_GLOBAL("MVar"), vararr);
    py::object values = own(PyNumber_Negative(call_method(mle, TNX_NAME("getConstant")).ptr()));
    return py::make_tuple(mvar, values);
}

}  // namespace buildkit
