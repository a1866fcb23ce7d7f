// Module-level helpers of the model class (_nucmodel.Model) that keep
// element indices current, remove elements and, for tests, write solution
// values.
#include <unordered_set>

#include "model_args.h"

namespace nucleus {

namespace {

// ---- index upkeep -----------------------------------------------------------

// _renumber(current, pending) -> (elements, late)
// After an engine commit: elements whose removal was submitted leave with
// index -2; the kept ones and then the pending ones are numbered 0, 1, ...
// `late` lists the new indices of pending elements whose removal was asked
// for before they had an index; they are submitted now.
PyObject *renumber(PyObject *, PyObject *args) {
    // Both lists are walked in order, current first. A non-element in either raises TypeError, but
    // indices already written earlier in the same call keep their new values.
    return guard([&] {
        PyObject *current, *pending;
        // O! with PyList_Type accepts lists and list subclasses only; anything else fails the
        // parse with TypeError.
        if (!PyArg_ParseTuple(args, "O!O!:_renumber", &PyList_Type, &current, &PyList_Type,
                              &pending))
            throw py::error_already_set();
        // kept holds the survivors in their new order, so its size is always the next free index.
        std::vector<py::object> kept;
        std::vector<int> late;
        for (const auto &e : list_items(current, "current")) {
            if (!is_element(e.ptr())) throw py::type_error("not a model element");
            ElementObject *el = elem(e.ptr());
            // A submitted removal takes effect at this commit: the element gets -2 and is left out
            // of kept, so every later element moves down one. For current [a, b, c] with b
            // submitted, a gets 0, b gets -2 and c gets 1.
            if (el->removal == kRemovalSubmitted) {
                el->index = -2;
                continue;
            }
            el->index = static_cast<int>(kept.size());
            kept.push_back(e);
        }
        for (const auto &e : list_items(pending, "pending")) {
            if (!is_element(e.ptr())) throw py::type_error("not a model element");
            ElementObject *el = elem(e.ptr());
            // Pending elements continue after the survivors: with two kept elements the first
            // pending one gets 2.
            el->index = static_cast<int>(kept.size());
            // Deferred means removal was asked while the index was still -1. Now that it has an
            // index, the element is marked submitted and its index goes into late for the caller
            // to pass to the engine. It stays in kept until the next commit drops it.
            if (el->removal == kRemovalDeferred) {
                el->removal = kRemovalSubmitted;
                late.push_back(el->index);
            }
            kept.push_back(e);
        }
        // late becomes a Python list of ints, in the order the pending elements appeared.
        py::object late_list = steal(PyList_New(late.size()));
        for (std::size_t i = 0; i < late.size(); ++i)
            PyList_SET_ITEM(late_list.ptr(), i, PyLong_FromLong(late[i]));
        // PyTuple_Pack takes its own references, so the temporaries can be released when the
        // lambda returns.
        return PyTuple_Pack(2, object_list(kept).ptr(), late_list.ptr());
    });
}

// _number_pending(start, pending): after an engine commit without
// removals, the pending elements take the indices start, start + 1, ...
PyObject *number_pending(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *pending;
        Py_ssize_t start;
        if (!PyArg_ParseTuple(args, "nO!:_number_pending", &start, &PyList_Type, &pending))
            throw py::error_already_set();
        const Py_ssize_t n = PyList_GET_SIZE(pending);
        // The last index handed out is start + n - 1, so start may be at most INT_MAX - n; writing
        // the bound this way keeps the test itself from overflowing. Negative starts are rejected
        // too.
        if (start < 0 || start > INT_MAX - n) throw py::value_error("too many elements");
        // Every item is checked before any index is written, so a bad item leaves all indices as
        // they were.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!is_element(PyList_GET_ITEM(pending, i)))
                throw py::type_error("not a model element");
        for (Py_ssize_t i = 0; i < n; ++i)
            elem(PyList_GET_ITEM(pending, i))->index = static_cast<int>(start + i);
        Py_RETURN_NONE;
    });
}

// _remove(cmodel, elements): asks the engine to drop the elements at the
// next commit. Pending elements are dropped right after they get an index;
// elements already removed are skipped. Nothing changes unless every
// element belongs to this model.
PyObject *remove(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel, *elements_arg;
        if (!PyArg_ParseTuple(args, "OO!:_remove", &cmodel, &PyList_Type, &elements_arg))
            throw py::error_already_set();
        // Only the check is wanted here; the model pointer is not kept, since engine_call is given
        // the handle.
        model_of(cmodel);  // a wrong or disposed handle fails before any work
        std::vector<py::object> elements = list_items(elements_arg, "elements");
        // This first pass only validates; no element or engine state changes until every element
        // has passed.
        for (const auto &e : elements) {
            if (!is_element(e.ptr()))
                throw py::type_error(std::string("cannot remove a '") + Py_TYPE(e.ptr())->tp_name +
                                     "' object from a model");
            // Membership is by identity of the handle object the element holds.
            if (elem(e.ptr())->cmodel != cmodel)
                throw_tarnex(TNX_ERROR_NOT_IN_MODEL,
                             std::string(kind_name(owner_kind(e.ptr()))) + " not in model");
        }
        // One erase call per kind, in the fixed order var, constr, qconstr, genconstr, each with
        // that kind's indices only.
        for (int owner :
             {TNX_OWNER_VAR, TNX_OWNER_CONSTR, TNX_OWNER_QCONSTR, TNX_OWNER_GENCONSTR}) {
            std::vector<int> ind;
            std::vector<ElementObject *> marked;
            std::unordered_set<ElementObject *> seen;
            for (const auto &e : elements) {
                ElementObject *el = elem(e.ptr());
                // Skipped: other kinds, elements without an engine index (-1 pending, -2 removed),
                // and elements already marked deferred or submitted, which is why a second _remove
                // of the same element does nothing.
                if (owner_kind(e.ptr()) != owner || el->index < 0 || el->removal != kKept) continue;
                // seen drops repeats within the list, so [x, x] sends x's index once.
                if (!seen.insert(el).second) continue;
                ind.push_back(el->index);
                marked.push_back(el);
            }
            if (ind.empty()) continue;
            engine_call(cmodel, [&](TNXmodel *model) {
                return tnx_model_erase(model, owner, static_cast<int64_t>(ind.size()), ind.data());
            });
            // Marks are set only after the engine call returns. If it throws, this kind's elements
            // stay kKept, while kinds handled earlier in the loop keep their marks.
            for (ElementObject *el : marked) el->removal = kRemovalSubmitted;
        }
        // A pending element (index -1) cannot be erased yet, so it is marked deferred; _renumber
        // submits it once it is numbered. A repeat in the list sees kRemovalDeferred and is left
        // alone.
        for (const auto &e : elements) {
            ElementObject *el = elem(e.ptr());
            if (el->index == -1 && el->removal == kKept) el->removal = kRemovalDeferred;
        }
        Py_RETURN_NONE;
    });
}

// _erase(cmodel, owner, indices): the engine's erase for one kind.
PyObject *erase(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel, *indices;
        int owner;
        if (!PyArg_ParseTuple(args, "OiO!:_erase", &cmodel, &owner, &PyList_Type, &indices))
            throw py::error_already_set();
        std::vector<int> ind;
        // Each index must be an int in C int range; a bad one raises before the engine is called.
        for (const auto &i : list_items(indices, "indices"))
            ind.push_back(as_int(i.ptr(), "index"));
        // owner and the indices go to the engine as given. Unlike _remove, no element's removal
        // state is touched.
        engine_call(cmodel, [&](TNXmodel *model) {
            return tnx_model_erase(model, owner, static_cast<int64_t>(ind.size()), ind.data());
        });
        Py_RETURN_NONE;
    });
}

// ---- test support: solution values ----------------------------------------

class TestWritable {
public:
    // Test writing is switched on for the life of the object. If the engine refuses, check_engine
    // throws from the constructor and the destructor does not run, so nothing is switched off.
    explicit TestWritable(TNXmodel *model) : model_(model) {
        check_engine(model, tnx_model_test_writable(model, 1));
    }
    // Runs on every exit from the scope, including when the write throws, so the model is not left
    // test-writable.
    ~TestWritable() { tnx_model_test_writable(model_, 0); }
    // Copies are forbidden so the switch-off happens exactly once.
    TestWritable(const TestWritable &) = delete;
    TestWritable &operator=(const TestWritable &) = delete;

private:
    TNXmodel *model_;
};

// The values of one attribute type, converted for the engine.
struct TypedValues {
    // Only the vector for the attribute's datatype is filled; the others stay empty. Entries line
    // up with the index list by position.
    std::vector<double> dbl;
    std::vector<int> ints;
    std::vector<char> chars;
    std::vector<std::string> strs;
    std::vector<char *> str_ptrs;

    // Doubles go through engine_double, so inf becomes TNX_INFINITY. Ints must fit a C int. A char
    // must be exactly one UTF-8 byte, so "é", which is two bytes, is rejected. Any other datatype
    // is taken as a string.
    void add(int datatype, PyObject *value) {
        switch (datatype) {
        case TNX_TYPE_DOUBLE:
            if (classify(value) != Kind::Number) throw py::type_error("expected a number");
            dbl.push_back(engine_double(to_double(value)));
            break;
        case TNX_TYPE_INT: ints.push_back(as_int(value, "value")); break;
        case TNX_TYPE_CHAR: {
            std::string s = utf8_name(value, "value");
            if (s.size() != 1) throw py::value_error("expected one character");
            chars.push_back(s[0]);
            break;
        }
        default: strs.push_back(utf8_name(value, "value")); break;
        }
    }

    // ind and the filled vector must have the same length; entry k writes value k to the element
    // with index ind[k].
    int set_list(TNXmodel *m, const char *name, std::vector<int> &ind, int datatype) {
        int n = static_cast<int>(ind.size());
        switch (datatype) {
        case TNX_TYPE_DOUBLE: return TNXsetdblattrlist(m, name, n, ind.data(), dbl.data());
        case TNX_TYPE_INT: return TNXsetintattrlist(m, name, n, ind.data(), ints.data());
        case TNX_TYPE_CHAR: return TNXsetcharattrlist(m, name, n, ind.data(), chars.data());
        default:
            // str_ptrs points into strs, so strs must not change between here and the engine call.
            for (auto &s : strs) str_ptrs.push_back(s.data());
            return TNXsetstrattrlist(m, name, n, ind.data(), str_ptrs.data());
        }
    }

    // Reads the first value only; at(0) throws std::out_of_range if add was never called for this
    // type. A char model attribute passes add but is rejected here.
    int set_model(TNXmodel *m, const char *name, int datatype) {
        switch (datatype) {
        case TNX_TYPE_DOUBLE: return TNXsetdblattr(m, name, dbl.at(0));
        case TNX_TYPE_INT: return TNXsetintattr(m, name, ints.at(0));
        case TNX_TYPE_STRING: return TNXsetstrattr(m, name, strs.at(0).c_str());
        default: throw py::type_error("unsupported model attribute type");
        }
    }
};

// _setsolution(cmodel, attrname, values): writes a read-only (solution)
// attribute. Model attributes take one value; element attributes take one
// value per element of the owner kind in index order, or a dict
// {element: value}.
PyObject *set_solution(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel, *attr, *values;
        // U requires attrname to be a str; values may be any object.
        if (!PyArg_ParseTuple(args, "OUO:_setsolution", &cmodel, &attr, &values))
            throw py::error_already_set();
        std::string name = utf8_name(attr, "attrname");
        int datatype = 0, owner = 0, settable = 0;
        // The engine reports the attribute's datatype and owner kind; an unknown name fails here
        // before anything is converted.
        engine_call(cmodel, [&](TNXmodel *model) {
            return TNXgetattrinfo(model, name.c_str(), &datatype, &owner, &settable);
        });
        TypedValues typed;
        if (owner == TNX_OWNER_MODEL) {
            // For a model attribute, values is a single value, not a sequence.
            typed.add(datatype, values);
            engine_call(cmodel, [&](TNXmodel *model) {
                // The model is writable only for the duration of this one set call.
                TestWritable writable(model);
                return typed.set_model(model, name.c_str(), datatype);
            });
            Py_RETURN_NONE;
        }
        std::vector<int> ind;
        // Dict form: each key must be an element of the attribute's owner kind, from this model,
        // with an index. Values are written in the dict's iteration order.
        if (PyDict_Check(values)) {
            // PyDict_Items returns a list of key/value tuples, so the loop reads a copy of the
            // pairs.
            py::object items = steal(PyDict_Items(values));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                PyObject *key = PyTuple_GET_ITEM(pair, 0);
                if (!is_element(key) || owner_kind(key) != owner || elem(key)->cmodel != cmodel ||
                    elem(key)->index < 0)
                    throw_tarnex(TNX_ERROR_NOT_IN_MODEL,
                                 std::string(kind_name(owner)) + " not in model");
                ind.push_back(elem(key)->index);
                typed.add(datatype, PyTuple_GET_ITEM(pair, 1));
            }
        } else {
            int count = 0;
            // The expected length is the engine's current element count for the owner kind, e.g.
            // NumVars for a variable attribute.
            engine_call(cmodel, [&](TNXmodel *model) {
                return TNXgetintattr(model, count_attr(owner), &count);
            });
            // Objects with tolist, such as a NumPy array, are converted through it first, so the
            // items come out as Python objects.
            py::object tolist = tnx::optional_attr(values, "tolist");
            py::object seq = tolist ? steal(PyObject_CallNoArgs(tolist.ptr())) : borrow(values);
            py::object fast =
                steal(PySequence_Fast(seq.ptr(), "values must be a sequence or a dict"));
            // A tuple of its own: the conversions below may change a list.
            py::object items = steal(PySequence_Tuple(fast.ptr()));
            Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
            // The length must match exactly: 3 variables and 2 values give "expected 3 values for"
            // the attribute name ", got 2".
            if (n != count)
                throw py::value_error("expected " + std::to_string(count) + " values for " +
                                      name + ", got " + std::to_string(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                // Position i in the sequence is the element with index i.
                ind.push_back(static_cast<int>(i));
                typed.add(datatype, PyTuple_GET_ITEM(items.ptr(), i));
            }
        }
        // All values go to the engine in one list call.
        engine_call(cmodel, [&](TNXmodel *model) {
            TestWritable writable(model);
            return typed.set_list(model, name.c_str(), ind, datatype);
        });
        Py_RETURN_NONE;
    });
}

}  // namespace

// The last entry is the all-null sentinel the method table must end with.
PyMethodDef model_upkeep_methods[] = {
    {"_renumber", renumber, METH_VARARGS,
     "_renumber(current, pending)\n--\n\nRenumbers the elements of one kind after a commit."},
    {"_number_pending", number_pending, METH_VARARGS,
     "_number_pending(start, pending)\n--\n\nNumbers the pending elements from start on."},
    {"_remove", remove, METH_VARARGS, "_remove(cmodel, elements)\n--\n\nAsks to remove elements."},
    {"_erase", erase, METH_VARARGS,
     "_erase(cmodel, owner, indices)\n--\n\nThe engine's erase for one element kind."},
    {"_setsolution", set_solution, METH_VARARGS,
     "_setsolution(cmodel, attrname, values)\n--\n\nTest support: writes a solution attribute."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace nucleus
