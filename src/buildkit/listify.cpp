// The class _listify: keyword arguments of a call over index sets, expanded
// to one value per index key.
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "buildkit.h"

namespace buildkit {

namespace {

// The index sets with every exact int n replaced by range(n).
py::list index_sets(py::handle indexes) {
    // Only exact ints become ranges, so a bool stays as given. Every other object is used as it
    // is.
    py::list sets;
    for (py::handle set : indexes) {
        if (PyLong_CheckExact(set.ptr()))
            sets.append(own(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyRange_Type),
                                                set.ptr())));
        else
            sets.append(set);
    }
    return sets;
}

// One key of several index sets: the components, each exact tuple spliced
// in one level deep.
py::object spliced_key(py::handle combination) {
    // ((1,2), 'a') gives (1,2,'a'). Deeper tuples and tuple subclasses are kept whole.
    py::list items;
    for (py::handle component : combination) {
        if (PyTuple_CheckExact(component.ptr())) {
            for (py::handle item : component) items.append(item);
        } else {
            items.append(component);
        }
    }
    return own(PyList_AsTuple(items.ptr()));
}

// With two or more sets, index is the spliced keys of itertools.product in its order; (2, 'ab')
// gives (0,'a'), (0,'b'), (1,'a'), (1,'b') and len 4. With one set, index is that set's items as a
// list, unspliced.
py::object init(PyObject *const *args) {
    py::handle self = args[0], indexes = args[1], kwargs = args[2];
    py::list sets = index_sets(indexes);
    py::object index;
    if (sets.size() >= 2) {
        py::object product = get_attr(TNX_GLOBAL("itertools"), TNX_NAME("product"));
        py::object combinations = own(PyObject_CallObject(product.ptr(), py::tuple(sets).ptr()));
        py::list keys;
        for (py::handle combination : combinations) keys.append(spliced_key(combination));
        index = std::move(keys);
    } else {
        index = own(PySequence_List(tnx::item_at(sets, 0).ptr()));
    }
    tnx::set_attr(self, TNX_NAME("index"), index);
    tnx::set_attr(self, TNX_NAME("kwargs"), kwargs);
    tnx::set_attr(self, TNX_NAME("len"), py::int_(tnx::length(index)));
    return py::none();
}

// The items of the items of `x`, in one new list; throws what iterating
// them throws.
py::object concatenated(py::handle x) {
    py::list out;
    for (py::handle item : x)
        for (py::handle inner : item) out.append(inner);
    return out;
}

// A str item returns x unchanged, so strings are never split into characters. Otherwise one level
// is removed and flatten recurses until a pass changes nothing, or until an item is not iterable
// (TypeError), which returns the last level. [[1,[2]],[3]] gives [1,[2],3], and iterating 1 then
// stops the recursion there.
py::object flatten(PyObject *const *args) {
    py::handle self = args[0], x = args[1];
    for (py::handle item : x)
        if (PyUnicode_Check(item.ptr())) return tnx::hold(x.ptr());
    try {
        py::object w = concatenated(x);
        // The equality stop ends recursion on levels that no longer shrink: [[]] gives [], and []
        // concatenates to [] again.
        if (tnx::compare(w, x, Py_EQ)) return tnx::hold(x.ptr());
        return call_method(self, TNX_NAME("flatten"), w);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return tnx::hold(x.ptr());
    }
}

// [value] * self.len
py::object repeated(py::handle self, py::handle value) {
    py::list one(1);
    one[0] = value;
    // One copy of value per index key, through list repetition by self.len.
    return tnx::op_mul(one, get_attr(self, TNX_NAME("len")));
}

py::object listify(PyObject *const *args) {
    py::handle self = args[0], arg = args[1], dflt = args[2];
    // A dict value is looked up per index key, with the default for absent keys. A str is repeated
    // rather than iterated. Any other iterable is listed and flattened, with its length unchecked
    // against len, and anything else is repeated.
    py::object val = call_method(get_attr(self, TNX_NAME("kwargs")), TNX_NAME("get"), arg, dflt);
    if (PyDict_Check(val.ptr())) {
        py::list out;
        for (py::handle key : get_attr(self, TNX_NAME("index")))
            out.append(call_method(val, TNX_NAME("get"), key, dflt));
        return out;
    }
    if (PyUnicode_Check(val.ptr())) return repeated(self, val);
    if (tnx::is_instance(val, TNX_GLOBAL("Iterable"))) {
        py::object items = own(PySequence_List(val.ptr()));
        return call_method(self, TNX_NAME("flatten"), items);
    }
    return repeated(self, val);
}

using tnx::MemberDef;
using tnx::MemberKind;

// The methods bound into _listify, with their Python signatures.
const MemberDef kMembers[] = {
    {MemberKind::Method, {"__init__", "self, *indexes, **kwargs", native<init>, nullptr}},
    {MemberKind::Method, {"flatten", "self, x", native<flatten>, nullptr}},
    {MemberKind::Method, {"listify", "self, arg, default", native<listify>, nullptr}},
};

}  // namespace

tnx::MemberList listify_members() { return kMembers; }

}  // namespace buildkit
