// Keys of generator expressions: a function that returns the current values
// of a generator's loop variables, read from its frame.
//
// Everything is read through Python-level attributes (gi_frame, f_code,
// f_locals, co_cellvars, co_varnames) and the text of the dis module's
// disassembly of the running interpreter: the order of the loop variables is
// the order in which an instruction first names each of them, an
// instruction's variable shown as "(name)" at the end of its line.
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

// The disassembly text of a code object. A dis without the file argument
// prints it: sys.stdout is then the buffer for that one call, and is put
// back however the call ends.
py::object disassembly(py::handle code) {
    py::object buffer = call(TNX_GLOBAL("TNXStringIO"));
    py::object disassemble = get_attr(TNX_GLOBAL("dis"), TNX_NAME("disassemble"));
    try {
        disassemble(code, "file"_a = buffer);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        py::object sys = TNX_GLOBAL("sys");
        py::object saved = get_attr(sys, TNX_NAME("stdout"));
        tnx::set_attr(sys, TNX_NAME("stdout"), buffer);
        try {
            call(disassemble, code);
        } catch (py::error_already_set &) {
            tnx::set_attr(sys, TNX_NAME("stdout"), saved);
            throw;
        }
        tnx::set_attr(sys, TNX_NAME("stdout"), saved);
    }
    py::object text = call_method(buffer, TNX_NAME("getvalue"));
    py::object lines = call_method(text, TNX_NAME("split"), py::str("\n"));
    call_method(buffer, TNX_NAME("close"));
    return lines;
}

// Whether a line shows the instruction that makes a cell variable; it names
// the variable before the loop first uses it.
bool makes_cell(py::handle line) {
    py::object words = call_method(line, TNX_NAME("split"));
    for (py::handle word : words)
        if (tnx::compare(word, py::str("MAKE_CELL"), Py_EQ)) return true;
    return false;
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

    // Each candidate once, with the text a line ends with when an
    // instruction names it.
    py::dict pending;
    for (py::handle name : candidates)
        if (!pending.contains(name))
            pending[name] = own(PyUnicode_FromFormat("(%U)", name.ptr()));
    py::list order;
    for (py::handle line : disassembly(code)) {
        if (pending.empty()) break;
        if (makes_cell(line)) continue;
        for (auto [name, shown] : pending) {
            const Py_ssize_t ends =
                PyUnicode_Tailmatch(line.ptr(), shown.ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (ends < 0) throw py::error_already_set();
            if (ends) {
                py::object taken = tnx::hold(name.ptr());
                order.append(taken);
                tnx::check(PyDict_DelItem(pending.ptr(), taken.ptr()));
                break;
            }
        }
    }
    return make_key(tnx::native<several_key>, frame, py::tuple(order));
}

}  // namespace buildkit
