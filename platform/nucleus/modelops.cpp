// Module-level helpers of the model class (_nucmodel.Model): everything
// that scales with the number of elements runs here.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "nucleus.h"

namespace nucleus {

namespace {

// ---- argument helpers -------------------------------------------------------

std::string utf8_name(PyObject *str, const char *what) {
    // PyUnicode_Check accepts str and its subclasses; anything else raises TypeError naming the
    // actual type.
    if (!PyUnicode_Check(str))
        throw py::type_error(std::string(what) + " must be a str, not '" + Py_TYPE(str)->tp_name +
                             "'");
    Py_ssize_t size = 0;
    // CPython caches the UTF-8 text in the str object, so it stays valid while str is alive; it is
    // copied into the result.
    const char *text = PyUnicode_AsUTF8AndSize(str, &size);
    if (!text) throw py::error_already_set();
    // An embedded NUL makes strlen shorter than the UTF-8 size: a, NUL, b has size 3 but strlen 1.
    // Such text is rejected because the engine reads it as a C string.
    if (std::strlen(text) != static_cast<std::size_t>(size))
        throw py::value_error(std::string(what) + " must not contain NUL characters");
    return std::string(text, size);
}

int as_int(PyObject *obj, const char *what) {
    // PyLong_Check also accepts bool, so True converts to 1.
    if (!PyLong_Check(obj)) throw py::type_error(std::string(what) + " must be an int");
    long v = PyLong_AsLong(obj);
    // -1 is a valid value, so only a pending exception marks failure; ints beyond a C long raise
    // OverflowError here.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Where long is wider than int, values outside the int range are rejected here with
    // ValueError.
    if (v < INT_MIN || v > INT_MAX) throw py::value_error(std::string(what) + " is out of range");
    return static_cast<int>(v);
}

// The engine's bounds: +-inf become +-TNX_INFINITY.
double engine_double(double v) {
    // NaN and finite values, however large, pass through unchanged.
    if (std::isinf(v)) return v > 0 ? TNX_INFINITY : -TNX_INFINITY;
    return v;
}

// Owns one buffer export: it is acquired in the constructor and released in the destructor. Copies
// are forbidden so it is released once. A failed acquire throws, so no object exists to release.
class BufferView {
public:
    BufferView(PyObject *obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_{};
};

bool format_is(const char *format, char code) {
    // A null format means unsigned bytes under the buffer protocol.
    if (!format) return code == 'B';
    // One native or little-endian prefix is skipped, so "<d" matches 'd', but ">d" and "dd" do
    // not.
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    return format[0] == code && format[1] == '\0';
}

// A number for every element, or n doubles from a contiguous buffer.
std::vector<double> double_column(PyObject *arg, int n, const char *what) {
    // A single number is repeated n times; e.g. lb=0 with n=3 gives [0, 0, 0].
    if (classify(arg) == Kind::Number) return std::vector<double>(n, engine_double(to_double(arg)));
    if (!PyObject_CheckBuffer(arg))
        throw py::type_error(std::string(what) + " must be a number or a float64 array");
    // The buffer must be C-contiguous and carry a format, so strided views fail here.
    BufferView buffer(arg, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const Py_buffer &v = buffer.view();
    if (!format_is(v.format, 'd') || v.itemsize != sizeof(double))
        throw py::type_error(std::string(what) + " must hold float64 values");
    // The length is checked in bytes: n=4 needs 32 bytes. The cast to Py_ssize_t comes before the
    // multiply, so the product cannot overflow int.
    if (v.len != static_cast<Py_ssize_t>(n) * (Py_ssize_t)sizeof(double))
        throw py::value_error(std::string(what) + " must hold " + std::to_string(n) + " values");
    std::vector<double> values(n);
    const double *data = static_cast<const double *>(v.buf);
    // Each value is copied out, so nothing refers to the buffer after it is released on return.
    // Infinities are mapped on the way.
    for (int i = 0; i < n; ++i) values[i] = engine_double(data[i]);
    return values;
}

std::vector<char> vtype_column(PyObject *arg, int n) {
    // A one-character str gives every variable the same type; a str of two or more UTF-8 bytes is
    // rejected.
    if (PyUnicode_Check(arg)) {
        std::string code = utf8_name(arg, "vtype");
        if (code.size() != 1) throw py::value_error("vtype must be one character");
        return std::vector<char>(n, code[0]);
    }
    if (!PyBytes_Check(arg)) throw py::type_error("vtype must be a str or bytes");
    // bytes give one type code per variable and must have exactly n of them; the codes themselves
    // are not checked here.
    if (PyBytes_GET_SIZE(arg) != n)
        throw py::value_error("vtype must hold " + std::to_string(n) + " characters");
    const char *data = PyBytes_AS_STRING(arg);
    return std::vector<char>(data, data + n);
}

// Names as the engine takes them plus the str objects the elements keep.
struct NameColumn {
    std::vector<std::string> text;
    std::vector<py::object> objects;
    // The pointers point into text and are valid only while this NameColumn lives unchanged.
    std::vector<const char *> pointers() const {
        std::vector<const char *> p;
        for (const auto &t : text) p.push_back(t.c_str());
        return p;
    }
    // Returns nullptr when no names were given, so a new element gets no name object.
    PyObject *object(std::size_t i) const { return objects.empty() ? nullptr : objects[i].ptr(); }
};

NameColumn name_column(PyObject *arg, std::size_t n) {
    NameColumn names;
    // None means no names: both vectors stay empty.
    if (arg == Py_None) return names;
    if (PyUnicode_Check(arg)) {
        // A lone str is accepted only for a single element.
        if (n != 1) throw py::value_error("one name given for " + std::to_string(n) + " elements");
        names.text.push_back(utf8_name(arg, "name"));
        names.objects.push_back(borrow(arg));
        return names;
    }
    if (!PyList_Check(arg)) throw py::type_error("names must be None, a str or a list of str");
    if (static_cast<std::size_t>(PyList_GET_SIZE(arg)) != n)
        throw py::value_error("names must hold " + std::to_string(n) + " names");
    py::object list = borrow(arg);
    for (std::size_t i = 0; i < n; ++i) {
        // The size is rechecked every round, and a change raises ValueError, so i never runs past
        // the list.
        if (static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())) != n)
            throw py::value_error("names changed while being read");
        // The reference is taken before the string is read and kept in objects, so the name object
        // outlives any later change to the list.
        py::object name = borrow(PyList_GET_ITEM(list.ptr(), i));
        names.text.push_back(utf8_name(name.ptr(), "name"));
        names.objects.push_back(std::move(name));
    }
    return names;
}

// The cells of a writable C-contiguous object array of n cells.
PyObject **object_cells(const BufferView &buffer, std::size_t n) {
    // Only an object array is accepted: format 'O', pointer-sized items and exactly n cells.
    const Py_buffer &v = buffer.view();
    if (!format_is(v.format, 'O') || v.itemsize != sizeof(PyObject *))
        throw py::type_error("out must be an object array");
    if (v.len != static_cast<Py_ssize_t>(n * sizeof(PyObject *)))
        throw py::value_error("out must have " + std::to_string(n) + " cells");
    // The pointer is valid only while buffer keeps the export.
    return static_cast<PyObject **>(v.buf);
}

void fill_cells(PyObject **cells, const std::vector<py::object> &items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The new reference is stored before the old one is dropped. The decref may run arbitrary
        // code, which then already sees the new value, and the order also holds when the old and
        // new objects are the same. Py_XDECREF lets empty cells hold null.
        PyObject *old = cells[i];
        cells[i] = Py_NewRef(items[i].ptr());
        Py_XDECREF(old);
    }
}

py::object as_pylist(const std::vector<py::object> &items) { return object_list(items); }

const char *count_attr(int owner) {
    // Any owner value other than the first three maps to the general constraint count.
    switch (owner) {
    case TNX_OWNER_VAR: return "NumVars";
    case TNX_OWNER_CONSTR: return "NumConstrs";
    case TNX_OWNER_QCONSTR: return "NumQConstrs";
    default: return "NumGenConstrs";
    }
}

// Unknown owners are named GenConstr, matching count_attr.
const char *kind_name(int owner) {
    switch (owner) {
    case TNX_OWNER_VAR: return "Var";
    case TNX_OWNER_CONSTR: return "Constr";
    case TNX_OWNER_QCONSTR: return "QConstr";
    default: return "GenConstr";
    }
}

// An unchecked cast; callers test is_element or is_var first.
ElementObject *elem(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }

// The column of a variable that may appear in a new row of this model.
int column_of(PyObject *var, PyObject *cmodel) {
    ElementObject *v = elem(var);
    // Both a pending (-1) and a removed (-2) variable fail, so only variables numbered at the last
    // commit can appear in a row.
    if (v->cmodel != cmodel || v->index < 0)
        throw_tarnex(TNX_ERROR_NOT_IN_MODEL, "Variable not in model");
    return v->index;
}

// Dispatches on owner to the engine's delete for that kind; an unknown owner raises ValueError
// without calling the engine.
int engine_delete(TNXmodel *model, int owner, const std::vector<int> &ind) {
    int n = static_cast<int>(ind.size());
    switch (owner) {
    case TNX_OWNER_VAR: return TNXdelvars(model, n, ind.data());
    case TNX_OWNER_CONSTR: return TNXdelconstrs(model, n, ind.data());
    case TNX_OWNER_QCONSTR: return TNXdelqconstrs(model, n, ind.data());
    case TNX_OWNER_GENCONSTR: return TNXdelgenconstrs(model, n, ind.data());
    default: throw py::value_error("unknown element kind " + std::to_string(owner));
    }
}

// Returns references to the items in order, so callers iterate over a copy that later list changes
// do not affect.
std::vector<py::object> list_items(PyObject *list, const char *what) {
    if (!PyList_Check(list)) throw py::type_error(std::string(what) + " must be a list");
    std::vector<py::object> items;
    items.reserve(PyList_GET_SIZE(list));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        items.push_back(borrow(PyList_GET_ITEM(list, i)));
    return items;
}

// ---- environments and models ----------------------------------------------

PyObject *default_env(PyObject *, PyObject *) {
    return guard([&] {
        // Created on the first call and kept for the process; the static holds the one reference
        // that keeps it alive.
        static PyObject *env_handle = nullptr;  // one per process, never freed
        if (!env_handle) {
            TNXenv *env = nullptr;
            if (int rc = TNXloadenv(&env)) throw_tarnex(rc, "Failed to create the engine environment");
            PyObject *obj = EnvHandleType.tp_alloc(&EnvHandleType, 0);
            // If the handle cannot be allocated, the new environment is freed so it does not leak.
            if (!obj) {
                TNXfreeenv(env);
                throw py::error_already_set();
            }
            reinterpret_cast<EnvHandleObject *>(obj)->env = env;
            env_handle = obj;
        }
        // Each call hands the caller its own new reference.
        return Py_NewRef(env_handle);
    });
}

PyObject *new_model(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *env_obj, *name;
        if (!PyArg_ParseTuple(args, "O!U:_newmodel", &EnvHandleType, &env_obj, &name))
            throw py::error_already_set();
        std::string text = utf8_name(name, "name");
        TNXenv *env = reinterpret_cast<EnvHandleObject *>(env_obj)->env;
        py::object obj = steal(ModelHandleType.tp_alloc(&ModelHandleType, 0));
        auto *h = reinterpret_cast<ModelHandleObject *>(obj.ptr());
        // The model handle holds a reference to its environment handle, keeping the environment
        // alive while the model exists.
        h->env = Py_NewRef(env_obj);
        if (int rc = TNXnewmodel(env, &h->model, text.c_str())) {
            // On failure the pointer is cleared, so the handle released with obj holds no engine
            // model. The message comes from the environment.
            h->model = nullptr;
            throw_tarnex(rc, TNXgetenverrormsg(env));
        }
        // release hands the reference to the caller.
        return obj.release().ptr();
    });
}

PyObject *free_model(PyObject *, PyObject *cmodel) {
    return guard([&] {
        // Py_IS_TYPE matches the exact type only, so subclasses of the handle type are rejected.
        if (!Py_IS_TYPE(cmodel, &ModelHandleType)) throw py::type_error("expected a model handle");
        auto *h = reinterpret_cast<ModelHandleObject *>(cmodel);
        if (h->model) TNXfreemodel(h->model);
        // Clearing the pointer makes a second _freemodel a no-op.
        h->model = nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *update_model(PyObject *, PyObject *cmodel) {
    return guard([&] {
        TNXmodel *model = model_of(cmodel);
        check_engine(model, TNXupdatemodel(model));
        Py_RETURN_NONE;
    });
}

PyObject *set_busy(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel;
        int flag;
        // p takes the truth value of any object as 0 or 1.
        if (!PyArg_ParseTuple(args, "Op:_setbusy", &cmodel, &flag)) throw py::error_already_set();
        TNXmodel *model = model_of(cmodel);
        check_engine(model, TNXsetbusy(model, flag));
        Py_RETURN_NONE;
    });
}

// ---- variables --------------------------------------------------------------

// _addvars(cmodel, n, lb, ub, obj, vtype, names, out) -> list of new Vars
PyObject *add_vars(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        // METH_FASTCALL passes a plain array, so the argument count is checked by hand.
        if (nargs != 8) throw py::type_error("_addvars() takes 8 arguments");
        PyObject *cmodel = args[0];
        TNXmodel *model = model_of(cmodel);
        int n = as_int(args[1], "n");
        // n=0 is allowed: the engine is called with no columns and an empty list is returned.
        if (n < 0) throw py::value_error("n must not be negative");
        std::vector<double> lb = double_column(args[2], n, "lb");
        std::vector<double> ub = double_column(args[3], n, "ub");
        std::vector<double> obj = double_column(args[4], n, "obj");
        std::vector<char> vtype = vtype_column(args[5], n);
        NameColumn names = name_column(args[6], n);
        // Everything that can fail is done before the engine adds anything.
        std::optional<BufferView> out;
        PyObject **cells = nullptr;
        if (args[7] != Py_None) {
            // out must also be writable. Acquiring it before the add means a bad out leaves the
            // model unchanged.
            out.emplace(args[7], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE);
            cells = object_cells(*out, n);
        }
        std::vector<py::object> vars;
        vars.reserve(n);
        // The Var objects exist before the engine adds columns. If the add fails, they are dropped
        // with vars and no cell of out is touched.
        for (int i = 0; i < n; ++i) vars.push_back(new_element(&VarType, cmodel, names.object(i)));
        // The result list is built before the add, so after TNXaddvars only check_engine itself
        // can throw.
        py::object result = as_pylist(vars);
        std::vector<const char *> name_ptrs = names.pointers();
        check_engine(model, TNXaddvars(model, n, lb.data(), ub.data(), obj.data(), vtype.data(),
                                       names.text.empty() ? nullptr : name_ptrs.data()));
        // out is filled only after the engine accepted the variables.
        if (cells) fill_cells(cells, vars);
        return result.release().ptr();
    });
}

// _indexed_names(base, shape) -> ["base[0,0]", "base[0,1]", ...] in C order
PyObject *indexed_names(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *base, *shape;
        if (!PyArg_ParseTuple(args, "UO!:_indexed_names", &base, &PyTuple_Type, &shape))
            throw py::error_already_set();
        std::string prefix = utf8_name(base, "name");
        std::vector<Py_ssize_t> extents;
        Py_ssize_t total = 1;
        for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(shape); ++d) {
            // Each extent goes through __index__; one too large for Py_ssize_t raises
            // OverflowError.
            Py_ssize_t e = PyNumber_AsSsize_t(PyTuple_GET_ITEM(shape, d), PyExc_OverflowError);
            if (e == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (e < 0) throw py::value_error("negative extent in shape");
            extents.push_back(e);
            // The product is checked before multiplying. A zero extent makes total 0, and later
            // extents are still checked for sign. Shape (2, 3) gives total 6. An empty shape gives
            // total 1 and one name, the bare base.
            if (e != 0 && total > PY_SSIZE_T_MAX / e) throw py::value_error("shape is too large");
            total *= e;
        }
        py::object names = steal(PyList_New(total));
        // index is the current position, counted like an odometer.
        std::vector<Py_ssize_t> index(extents.size(), 0);
        for (Py_ssize_t k = 0; k < total; ++k) {
            std::string text = prefix;
            if (!extents.empty()) {
                text += "[";
                for (std::size_t d = 0; d < index.size(); ++d) {
                    if (d) text += ',';
                    text += std::to_string(index[d]);
                }
                text += "]";
            }
            PyList_SET_ITEM(names.ptr(), k,
                            steal(PyUnicode_FromStringAndSize(text.data(), text.size())).release().ptr());
            // The last dimension turns fastest: with extents (2, 3), position (0, 2) becomes (1,
            // 0), which yields C order. After the last name it wraps to all zeros, which is not
            // used.
            for (std::size_t d = index.size(); d-- > 0;) {
                if (++index[d] < extents[d]) break;
                index[d] = 0;
            }
        }
        return names.release().ptr();
    });
}

// ---- constraints ------------------------------------------------------------

char sense_char(PyObject *sense) {
    const Names &n = names();
    // The sense must equal one of three known strings; the engine gets the first character of the
    // one that matched.
    for (PyObject *s : {n.less_equal, n.greater_equal, n.equal})
        if (PyUnicode_Check(sense) && PyUnicode_Compare(sense, s) == 0)
            return static_cast<char>(PyUnicode_READ_CHAR(s, 0));
    // PyUnicode_Compare can fail and set an exception, which is raised instead of the sense error.
    if (PyErr_Occurred()) throw py::error_already_set();
    throw_tarnex(TNX_ERROR_INVALID_ARGUMENT, "Invalid constraint sense");
}

// _addconstr(cmodel, lhs, sense, rhs, name) -> Constr or QConstr. All terms
// move to the left: lhs - rhs (sense) 0, merged; the constant becomes the
// right-hand side.
PyObject *add_constr(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        if (nargs != 5) throw py::type_error("_addconstr() takes 5 arguments");
        PyObject *cmodel = args[0], *lhs = args[1], *rhs = args[3];
        TNXmodel *model = model_of(cmodel);
        char sense = sense_char(args[2]);
        std::string name = utf8_name(args[4], "name");
        Kind kl = classify(lhs), kr = classify(rhs);
        if (kl == Kind::Unknown || kr == Kind::Unknown)
            throw py::type_error("constraint sides must be numbers, Var, LinExpr or QuadExpr");
        QuadTerms t;
        // lhs enters with factor 1 and rhs with -1. For x + 2 <= y + 5 the constant is 2 - 5 = -3,
        // so rhs_value is 3 and the row reads x - y <= 3.
        read_operand(lhs, kl, 1.0, t);
        read_operand(rhs, kr, -1.0, t);
        normalize_terms(t);
        // The kind depends on the operand types only: a QuadExpr whose quadratic terms cancel
        // still makes a QConstr.
        const bool quadratic = kl == Kind::Quad || kr == Kind::Quad;
        std::vector<int> lind;
        // Every column is resolved before the engine call, so a variable from another model, or
        // one not yet committed, fails with the model unchanged.
        for (const auto &v : t.lin.vars) lind.push_back(column_of(v.ptr(), cmodel));
        const double rhs_value = -t.lin.constant;
        const int nlin = static_cast<int>(lind.size());
        if (!quadratic) {
            // The call adds one row, whose terms start at offset 0 of lind and the coefficients.
            const int beg = 0;
            const char *cname = name.c_str();
            check_engine(model, TNXaddconstrs(model, 1, nlin, &beg, lind.data(),
                                              t.lin.coeffs.data(), &sense, &rhs_value, &cname));
        } else {
            std::vector<int> qrow, qcol;
            // Term k is coeffs[k] times vars1[k] times vars2[k]; both columns are resolved the
            // same way as the linear ones.
            for (std::size_t k = 0; k < t.coeffs.size(); ++k) {
                qrow.push_back(column_of(t.vars1[k].ptr(), cmodel));
                qcol.push_back(column_of(t.vars2[k].ptr(), cmodel));
            }
            check_engine(model, TNXaddqconstr(model, nlin, lind.data(), t.lin.coeffs.data(),
                                              static_cast<int>(qrow.size()), qrow.data(),
                                              qcol.data(), t.coeffs.data(), sense, rhs_value,
                                              name.c_str()));
        }
        // The element is made only after the engine accepted the row, and it keeps the name object
        // passed in.
        return new_element(quadratic ? &QConstrType : &ConstrType, cmodel, args[4])
            .release()
            .ptr();
    });
}

// _addgenconstrs(cmodel, resvars, trees, names) -> list of GenConstr, one
// y = f(x) per pair of result variable and expression tree.
PyObject *add_genconstrs(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel, *resvars_arg, *trees_arg, *names_arg;
        if (!PyArg_ParseTuple(args, "OOOO:_addgenconstrs", &cmodel, &resvars_arg, &trees_arg,
                              &names_arg))
            throw py::error_already_set();
        TNXmodel *model = model_of(cmodel);
        std::vector<py::object> resvars = list_items(resvars_arg, "resvars");
        std::vector<py::object> trees = list_items(trees_arg, "trees");
        // Pairs are matched by position, so the lists must be equally long.
        if (resvars.size() != trees.size())
            throw py::value_error("resvars and trees differ in length");
        NameColumn names = name_column(names_arg, resvars.size());
        std::vector<int> columns;
        // All result variables and trees are checked and resolved before anything is added.
        for (std::size_t i = 0; i < resvars.size(); ++i) {
            if (!is_var(resvars[i].ptr()))
                throw py::type_error("the result variable must be a Var");
            if (!is_exprtree(trees[i].ptr())) throw py::type_error("expected an expression tree");
            columns.push_back(column_of(resvars[i].ptr(), cmodel));
        }
        std::vector<py::object> constrs;
        for (std::size_t i = 0; i < resvars.size(); ++i) {
            // Without names, each constraint gets an empty name.
            const char *cname = names.text.empty() ? "" : names.text[i].c_str();
            check_engine(model, TNXaddgenconstr(model, TNX_GENCONSTR_NL, columns[i], cname));
            py::object c = new_element(&GenConstrType, cmodel, names.object(i));
            auto *g = reinterpret_cast<GenConstrObject *>(c.ptr());
            // The GenConstr keeps new references to its result variable and its tree.
            g->resvar = Py_NewRef(resvars[i].ptr());
            g->tree = Py_NewRef(trees[i].ptr());
            constrs.push_back(std::move(c));
        }
        return as_pylist(constrs).release().ptr();
    });
}

// ---- index upkeep -----------------------------------------------------------

// _commit(current, pending) -> (elements, late)
// After an engine update: elements whose removal was submitted leave with
// index -2; the kept ones and then the pending ones are numbered 0, 1, ...
// `late` lists the new indices of pending elements whose removal was asked
// for before they had an index; they are submitted now.
PyObject *commit(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *current, *pending;
        if (!PyArg_ParseTuple(args, "O!O!:_commit", &PyList_Type, &current, &PyList_Type,
                              &pending))
            throw py::error_already_set();
        std::vector<py::object> kept;
        std::vector<int> late;
        for (const auto &e : list_items(current, "current")) {
            if (!is_element(e.ptr())) throw py::type_error("not a model element");
            ElementObject *el = elem(e.ptr());
            // A removal submitted before this update: the element leaves with -2 and the rest
            // close up behind it.
            if (el->removal == kRemovalSubmitted) {
                el->index = -2;
                continue;
            }
            // Survivors are numbered densely from 0 in their old order.
            el->index = static_cast<int>(kept.size());
            kept.push_back(e);
        }
        for (const auto &e : list_items(pending, "pending")) {
            if (!is_element(e.ptr())) throw py::type_error("not a model element");
            ElementObject *el = elem(e.ptr());
            el->index = static_cast<int>(kept.size());
            // A pending element whose removal was asked before it had an index is submitted now,
            // with its fresh index in late.
            if (el->removal == kRemovalDeferred) {
                el->removal = kRemovalSubmitted;
                late.push_back(el->index);
            }
            kept.push_back(e);
        }
        py::object late_list = steal(PyList_New(late.size()));
        for (std::size_t i = 0; i < late.size(); ++i)
            PyList_SET_ITEM(late_list.ptr(), i, PyLong_FromLong(late[i]));
        // The pair is (all numbered elements, late indices); PyTuple_Pack takes its own
        // references.
        return PyTuple_Pack(2, as_pylist(kept).ptr(), late_list.ptr());
    });
}

// _remove(cmodel, elements): asks the engine to drop the elements at the
// next update. Pending elements are dropped right after they get an index;
// elements already removed are skipped. Nothing changes unless every
// element belongs to this model.
PyObject *remove(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel, *elements_arg;
        if (!PyArg_ParseTuple(args, "OO!:_remove", &cmodel, &PyList_Type, &elements_arg))
            throw py::error_already_set();
        // model_of checks the handle; model is used for the deletes below.
        TNXmodel *model = model_of(cmodel);
        std::vector<py::object> elements = list_items(elements_arg, "elements");
        for (const auto &e : elements) {
            if (!is_element(e.ptr()))
                throw py::type_error(std::string("cannot remove a '") + Py_TYPE(e.ptr())->tp_name +
                                     "' object from a model");
            if (elem(e.ptr())->cmodel != cmodel)
                throw_tarnex(TNX_ERROR_NOT_IN_MODEL,
                             std::string(kind_name(owner_kind(e.ptr()))) + " not in model");
        }
        // Kinds are handled in a fixed order, with one engine delete each.
        for (int owner : {TNX_OWNER_VAR, TNX_OWNER_CONSTR, TNX_OWNER_QCONSTR, TNX_OWNER_GENCONSTR}) {
            std::vector<int> ind;
            std::vector<ElementObject *> marked;
            std::unordered_set<ElementObject *> seen;
            for (const auto &e : elements) {
                ElementObject *el = elem(e.ptr());
                // Only kept elements with an index are deleted now; elements marked by earlier
                // requests are skipped.
                if (owner_kind(e.ptr()) != owner || el->index < 0 || el->removal != kKept) continue;
                // A repeat within the list is sent once.
                if (!seen.insert(el).second) continue;
                ind.push_back(el->index);
                marked.push_back(el);
            }
            if (ind.empty()) continue;
            // If the delete fails, this kind's elements stay kKept, so asking again submits them
            // again.
            check_engine(model, engine_delete(model, owner, ind));
            for (ElementObject *el : marked) el->removal = kRemovalSubmitted;
        }
        for (const auto &e : elements) {
            ElementObject *el = elem(e.ptr());
            // Pending elements are deferred; _commit submits them after they are numbered.
            if (el->index == -1 && el->removal == kKept) el->removal = kRemovalDeferred;
        }
        Py_RETURN_NONE;
    });
}

// _delete(cmodel, owner, indices): the engine's delete for one kind.
PyObject *delete_indices(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel, *indices;
        int owner;
        if (!PyArg_ParseTuple(args, "OiO!:_delete", &cmodel, &owner, &PyList_Type, &indices))
            throw py::error_already_set();
        TNXmodel *model = model_of(cmodel);
        std::vector<int> ind;
        for (const auto &i : list_items(indices, "indices")) ind.push_back(as_int(i.ptr(), "index"));
        // Unlike _remove, no element state is updated; an unknown owner raises ValueError in
        // engine_delete.
        check_engine(model, engine_delete(model, owner, ind));
        Py_RETURN_NONE;
    });
}

// ---- test support: solution values ----------------------------------------

class TestWritable {
public:
    // Switches test writing on for its lifetime and off in the destructor, on every exit path; a
    // refused switch-on throws before the object exists.
    explicit TestWritable(TNXmodel *model) : model_(model) {
        check_engine(model, TNXtestsetwritable(model, 1));
    }
    ~TestWritable() { TNXtestsetwritable(model_, 0); }
    TestWritable(const TestWritable &) = delete;
    TestWritable &operator=(const TestWritable &) = delete;

private:
    TNXmodel *model_;
};

// The values of one attribute type, converted for the engine.
struct TypedValues {
    std::vector<double> dbl;
    std::vector<int> ints;
    std::vector<char> chars;
    std::vector<std::string> strs;
    std::vector<char *> str_ptrs;

    // Each call appends one value to the vector for the datatype. A char must be a single UTF-8
    // byte, and an int must fit a C int.
    void add(int datatype, PyObject *value) {
        switch (datatype) {
        case TNX_DBL_ATTR:
            if (classify(value) != Kind::Number) throw py::type_error("expected a number");
            dbl.push_back(engine_double(to_double(value)));
            break;
        case TNX_INT_ATTR: ints.push_back(as_int(value, "value")); break;
        case TNX_CHAR_ATTR: {
            std::string s = utf8_name(value, "value");
            if (s.size() != 1) throw py::value_error("expected one character");
            chars.push_back(s[0]);
            break;
        }
        default: strs.push_back(utf8_name(value, "value")); break;
        }
    }

    // The element with index ind[k] receives entry k of the filled vector; str_ptrs borrows from
    // strs.
    int set_list(TNXmodel *m, const char *name, std::vector<int> &ind, int datatype) {
        int n = static_cast<int>(ind.size());
        switch (datatype) {
        case TNX_DBL_ATTR: return TNXsetdblattrlist(m, name, n, ind.data(), dbl.data());
        case TNX_INT_ATTR: return TNXsetintattrlist(m, name, n, ind.data(), ints.data());
        case TNX_CHAR_ATTR: return TNXsetcharattrlist(m, name, n, ind.data(), chars.data());
        default:
            for (auto &s : strs) str_ptrs.push_back(s.data());
            return TNXsetstrattrlist(m, name, n, ind.data(), str_ptrs.data());
        }
    }

    // Uses the first value only; a char model attribute is rejected.
    int set_model(TNXmodel *m, const char *name, int datatype) {
        switch (datatype) {
        case TNX_DBL_ATTR: return TNXsetdblattr(m, name, dbl.at(0));
        case TNX_INT_ATTR: return TNXsetintattr(m, name, ints.at(0));
        case TNX_STR_ATTR: return TNXsetstrattr(m, name, strs.at(0).c_str());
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
        if (!PyArg_ParseTuple(args, "OUO:_setsolution", &cmodel, &attr, &values))
            throw py::error_already_set();
        TNXmodel *model = model_of(cmodel);
        std::string name = utf8_name(attr, "attrname");
        int datatype = 0, owner = 0, settable = 0;
        // datatype and owner come from the engine; an unknown attribute name fails here.
        check_engine(model, TNXgetattrinfo(model, name.c_str(), &datatype, &owner, &settable));
        TypedValues typed;
        if (owner == TNX_OWNER_MODEL) {
            typed.add(datatype, values);
            // Test writing is on only from here to the return.
            TestWritable writable(model);
            check_engine(model, typed.set_model(model, name.c_str(), datatype));
            Py_RETURN_NONE;
        }
        std::vector<int> ind;
        if (PyDict_Check(values)) {
            py::object items = steal(PyDict_Items(values));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                PyObject *key = PyTuple_GET_ITEM(pair, 0);
                // Keys must be elements of the attribute's kind in this model, already numbered;
                // values are written in the dict's order.
                if (!is_element(key) || owner_kind(key) != owner || elem(key)->cmodel != cmodel ||
                    elem(key)->index < 0)
                    throw_tarnex(TNX_ERROR_NOT_IN_MODEL,
                                 std::string(kind_name(owner)) + " not in model");
                ind.push_back(elem(key)->index);
                typed.add(datatype, PyTuple_GET_ITEM(pair, 1));
            }
        } else {
            int count = 0;
            // The expected count is the engine's count for the owner kind.
            check_engine(model, TNXgetintattr(model, count_attr(owner), &count));
            // PyObject_HasAttrString hides errors raised while looking up tolist and reports the
            // attribute as absent.
            py::object seq = PyObject_HasAttrString(values, "tolist")
                                 ? steal(PyObject_CallMethod(values, "tolist", nullptr))
                                 : borrow(values);
            py::object fast = steal(PySequence_Fast(seq.ptr(), "values must be a sequence or a dict"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
            // The lengths must match exactly, or a ValueError names both numbers.
            if (n != count)
                throw py::value_error("expected " + std::to_string(count) + " values for " +
                                      name + ", got " + std::to_string(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                ind.push_back(static_cast<int>(i));
                typed.add(datatype, PySequence_Fast_GET_ITEM(fast.ptr(), i));
            }
        }
        // The model is writable only around the list write and is reset when the function returns.
        TestWritable writable(model);
        check_engine(model, typed.set_list(model, name.c_str(), ind, datatype));
        Py_RETURN_NONE;
    });
}

}  // namespace

// The fastcall functions are cast through void (*)(void) because their signature differs from
// PyCFunction; METH_FASTCALL tells Python how to call them. The table ends with the null sentinel.
PyMethodDef model_helper_methods[] = {
    {"_default_env", default_env, METH_NOARGS,
     "_default_env()\n--\n\nThe process's engine environment handle."},
    {"_newmodel", new_model, METH_VARARGS, "_newmodel(env, name)\n--\n\nA new model handle."},
    {"_freemodel", free_model, METH_O, "_freemodel(cmodel)\n--\n\nFrees the engine model."},
    {"_updatemodel", update_model, METH_O, "_updatemodel(cmodel)\n--\n\nThe engine's update."},
    {"_setbusy", set_busy, METH_VARARGS,
     "_setbusy(cmodel, flag)\n--\n\nTest support: simulated optimization in progress."},
    {"_addvars", (PyCFunction)(void (*)(void))add_vars, METH_FASTCALL,
     "_addvars(cmodel, n, lb, ub, obj, vtype, names, out)\n--\n\n"
     "Adds n variables; lb/ub/obj are numbers or float64 buffers of n values,\n"
     "vtype a one-character str or n bytes, names None or a list of n str, out\n"
     "None or a C-contiguous object array of n cells to fill. Returns the Vars."},
    {"_indexed_names", indexed_names, METH_VARARGS,
     "_indexed_names(base, shape)\n--\n\nNames base[i,j,...] in C order."},
    {"_addconstr", (PyCFunction)(void (*)(void))add_constr, METH_FASTCALL,
     "_addconstr(cmodel, lhs, sense, rhs, name)\n--\n\nAdds lhs sense rhs as a Constr or QConstr."},
    {"_addgenconstrs", add_genconstrs, METH_VARARGS,
     "_addgenconstrs(cmodel, resvars, trees, names)\n--\n\nAdds y = f(x) general constraints."},
    {"_commit", commit, METH_VARARGS,
     "_commit(current, pending)\n--\n\nRenumbers the elements of one kind after an update."},
    {"_remove", remove, METH_VARARGS, "_remove(cmodel, elements)\n--\n\nAsks to remove elements."},
    {"_delete", delete_indices, METH_VARARGS,
     "_delete(cmodel, owner, indices)\n--\n\nThe engine's delete for one element kind."},
    {"_setsolution", set_solution, METH_VARARGS,
     "_setsolution(cmodel, attrname, values)\n--\n\nTest support: writes a solution attribute."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace nucleus
