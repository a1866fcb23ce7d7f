// Keys of generator expressions: a function that returns the current values
// of a generator's loop variables, read from its frame.
//
// Everything is read through Python-level attributes (gi_frame, f_code,
// f_locals, co_cellvars, co_varnames) and the instructions that the dis
// module reads from the code: the order of the loop variables is the order
// in which an instruction on a local or cell variable first names each of
// them. Instructions are read as data, not as printed text, so that every
// Python version gives the same order (3.13 prints its combined
// instructions with two names in one bracket).
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "buildkit.h"

namespace buildkit {

namespace {

using namespace pybind11::literals;

constexpr const char *kKeyScope = "_genexpr_key.<locals>";

// Closure of a key: (frame, names).
py::object key_frame(PyObject *closure) { return tnx::hold(PyTuple_GET_ITEM(closure, 0)); }
py::object key_names(PyObject *closure) { return tnx::hold(PyTuple_GET_ITEM(closure, 1)); }

// Key of a generator with at most one candidate name: that name's value.
py::object single_key(PyObject *const *args) {
    PyObject *closure = args[0];
    py::object locals = get_attr(key_frame(closure), TNX_NAME("f_locals"));
    py::object first = tnx::item_at(key_names(closure), 0);
    return own(PyObject_GetItem(locals.ptr(), first.ptr()));
}

// Key of a generator with several: the values of the names present, in key
// order, as one value or a tuple.
py::object several_key(PyObject *const *args) {
    PyObject *closure = args[0];
    py::object locals = get_attr(key_frame(closure), TNX_NAME("f_locals"));
    py::list values;
    for (py::handle name : key_names(closure)) {
        const int present = PySequence_Contains(locals.ptr(), name.ptr());
        tnx::check(present);
        if (present) values.append(own(PyObject_GetItem(locals.ptr(), name.ptr())));
    }
    py::object key = own(PyList_AsTuple(values.ptr()));
    return call(TNX_GLOBAL("simplify_tuple"), key);
}

py::object make_key(tnx::NativeImpl impl, py::handle frame, py::handle names) {
    const tnx::FuncDef def{"<lambda>", "", impl, nullptr};
    py::object closure = py::make_tuple(frame, names);
    return own(tnx::make_closure(def, kModuleName, kKeyScope, closure.ptr()));
}

// The names an instruction gives its local or cell variables: one, or two
// as a tuple for the combined instructions of 3.13 (STORE_FAST_STORE_FAST).
// The instructions that make the cells are left out: they name every cell
// before the loop first uses any.
py::object variables_named(py::handle instruction, py::handle on_variables) {
    py::object opname = get_attr(instruction, TNX_NAME("opname"));
    if (tnx::compare(opname, py::str("MAKE_CELL"), Py_EQ)) return py::tuple();
    const int on_variable = PySequence_Contains(
        on_variables.ptr(), get_attr(instruction, TNX_NAME("opcode")).ptr());
    tnx::check(on_variable);
    if (!on_variable) return py::tuple();
    py::object argval = get_attr(instruction, TNX_NAME("argval"));
    if (PyTuple_Check(argval.ptr())) return argval;
    return py::make_tuple(argval);
}

}  // namespace

py::object genexpr_key(PyObject *const *args) {
    py::object frame = get_attr(args[0], TNX_NAME("gi_frame"));
    py::object code = get_attr(frame, TNX_NAME("f_code"));
    // The first local of a generator expression holds its outermost iterable.
    py::object varnames = get_attr(code, TNX_NAME("co_varnames"));
    py::object later = own(PySequence_GetSlice(varnames.ptr(), 1, PY_SSIZE_T_MAX));
    py::object candidates =
        own(PyNumber_Add(get_attr(code, TNX_NAME("co_cellvars")).ptr(), later.ptr()));
    if (tnx::length(candidates) < 2) return make_key(tnx::native<single_key>, frame, candidates);

    py::object dis = TNX_GLOBAL("dis");
    py::object on_variables = own(PyNumber_Add(get_attr(dis, TNX_NAME("haslocal")).ptr(),
                                               get_attr(dis, TNX_NAME("hasfree")).ptr()));
    py::object instructions = call(get_attr(dis, TNX_NAME("get_instructions")), code);
    py::set pending(candidates);
    py::list order;
    for (py::handle instruction : instructions) {
        if (pending.empty()) break;
        for (py::handle name : variables_named(instruction, on_variables)) {
            const int found = PySet_Discard(pending.ptr(), name.ptr());
            tnx::check(found);
            if (found) order.append(name);
        }
    }
    return make_key(tnx::native<several_key>, frame, py::tuple(order));
}

}  // namespace buildkit
