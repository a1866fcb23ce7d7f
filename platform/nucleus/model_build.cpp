// Module-level helpers of the model class (_nucmodel.Model) that build
// things: the environment, models, variables and constraints.

#include "runtime/pyref.h"
#include "model_args.h"

namespace nucleus {

namespace {

// ---- environments and models ----------------------------------------------

PyObject *default_env(PyObject *, PyObject *) {
    return guard([&] {
        static PyObject *env_handle = nullptr;  // one per process, never freed
        if (!env_handle) {
            TNXenv *env = nullptr;
            // A nonzero return code means no environment was created, so there is nothing to
            // release.
            if (int rc = tnx_env_create(&env))
                throw_tarnex(rc, "Failed to create the engine environment");
            PyObject *obj = EnvHandle_Type.tp_alloc(&EnvHandle_Type, 0);
            // If the handle cannot be allocated, the engine environment is released and env_handle
            // stays null, so a later call tries again.
            if (!obj) {
                tnx_env_release(env);
                throw py::error_already_set();
            }
            reinterpret_cast<EnvHandleObject *>(obj)->env = env;
            env_handle = obj;
        }
        // Every caller gets a new reference to the same handle object.
        return Py_NewRef(env_handle);
    });
}

PyObject *create_model(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *env_obj, *title;
        // O! accepts only EnvHandle_Type objects and U only a str, so a wrong handle or title is a
        // TypeError from the parser.
        if (!PyArg_ParseTuple(args, "O!U:_create_model", &EnvHandle_Type, &env_obj, &title))
            throw py::error_already_set();
        std::string text = utf8_name(title, "title");
        TNXenv *env = reinterpret_cast<EnvHandleObject *>(env_obj)->env;
        py::object obj = steal(ModelHandle_Type.tp_alloc(&ModelHandle_Type, 0));
        auto *h = reinterpret_cast<ModelHandleObject *>(obj.ptr());
        // The model handle holds its own reference to the environment handle it was made in.
        h->env = Py_NewRef(env_obj);
        if (int rc = tnx_model_create(env, text.c_str(), &h->model)) {
            // Cleared on failure, so the handle is left as _destroy_model leaves it: no model,
            // nothing to destroy.
            h->model = nullptr;
            throw_tarnex(rc, tnx_env_last_error(env));
        }
        return obj.release().ptr();
    });
}

// Calling it twice is harmless: the second call finds a null model and only stores null again.
// Py_IS_TYPE is exact, so subclasses of the handle type are refused.
PyObject *destroy_model(PyObject *, PyObject *cmodel) {
    return guard([&] {
        if (!Py_IS_TYPE(cmodel, &ModelHandle_Type)) throw py::type_error("expected a model handle");
        auto *h = reinterpret_cast<ModelHandleObject *>(cmodel);
        if (h->model) tnx_model_destroy(h->model);
        h->model = nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *commit_changes(PyObject *, PyObject *cmodel) {
    return guard([&] {
        engine_call(cmodel, tnx_model_commit);
        Py_RETURN_NONE;
    });
}

PyObject *set_busy(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel;
        int flag;
        // The p format turns any object into 0 or 1 by its truth value.
        if (!PyArg_ParseTuple(args, "Op:_setbusy", &cmodel, &flag)) throw py::error_already_set();
        engine_call(cmodel, [&](TNXmodel *model) { return tnx_model_test_busy(model, flag); });
        Py_RETURN_NONE;
    });
}

// ---- variables --------------------------------------------------------------

// _add_columns(cmodel, n, lb, ub, cost, kind, names, out) -> list of new Vars
PyObject *add_columns(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        if (nargs != 8) throw py::type_error("_add_columns() takes 8 arguments");
        PyObject *cmodel = args[0];
        model_of(cmodel);  // a wrong or disposed handle fails before any work
        // n must fit an int and not be negative; an n of 0 passes through every step with empty
        // columns.
        int n = as_int(args[1], "n");
        if (n < 0) throw py::value_error("n must not be negative");
        // Each of lb, ub and cost is either one number repeated n times or a float64 buffer of
        // exactly n values; infinities become the engine's TNX_INFINITY.
        std::vector<double> lb = double_column(args[2], n, "lb");
        std::vector<double> ub = double_column(args[3], n, "ub");
        std::vector<double> cost = double_column(args[4], n, "cost");
        // kind is either one character for all columns or n bytes, one per column.
        std::vector<char> kind = kind_column(args[5], n);
        // None leaves both name vectors empty, which later makes tags null.
        NameColumn names = name_column(args[6], n);
        // Everything that can fail is done before the engine adds anything.
        const OutCells out(args[7], static_cast<std::size_t>(n));
        // The Var objects are created before the engine adds anything, so an allocation failure
        // leaves the model unchanged.
        py::object result = new_element_list(&Var_Type, cmodel, names, static_cast<std::size_t>(n));
        std::vector<const char *> name_ptrs = names.pointers();
        const char *const *tags = names.text.empty() ? nullptr : name_ptrs.data();
        // columns points into the vectors above, which live until the engine call has returned.
        const tnx_columns columns = {n, lb.data(), ub.data(), cost.data(), kind.data(), tags};
        engine_call(cmodel,
                    [&](TNXmodel *model) { return tnx_model_add_columns(model, &columns); });
        // out is written only after the engine has accepted the columns, replacing and releasing
        // whatever its cells held.
        out.fill(result);
        return result.release().ptr();
    });
}

// _indexed_names(base, shape) -> ["base[0,0]", "base[0,1]", ...] in C order
PyObject *indexed_names(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *base, *shape;
        // U takes the base as a str, and O! requires shape to be a tuple.
        if (!PyArg_ParseTuple(args, "UO!:_indexed_names", &base, &PyTuple_Type, &shape))
            throw py::error_already_set();
        std::string prefix = utf8_name(base, "name");
        std::vector<Py_ssize_t> extents;
        // total is the product of the extents: shape (2, 3) gives 6, any 0 extent gives no names,
        // and an empty shape gives 1.
        Py_ssize_t total = 1;
        for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(shape); ++d) {
            Py_ssize_t e = PyNumber_AsSsize_t(PyTuple_GET_ITEM(shape, d), PyExc_OverflowError);
            if (e == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (e < 0) throw py::value_error("negative extent in shape");
            extents.push_back(e);
            // Checked before multiplying, by division, so total can never overflow; a 0 extent
            // skips the test because total becomes 0.
            if (e != 0 && total > PY_SSIZE_T_MAX / e) throw py::value_error("shape is too large");
            total *= e;
        }
        py::object names = steal(PyList_New(total));
        std::vector<Py_ssize_t> index(extents.size(), 0);
        for (Py_ssize_t k = 0; k < total; ++k) {
            std::string text = prefix;
            // An empty shape gives the bare base with no brackets, e.g. x rather than x[].
            if (!extents.empty()) {
                text += "[";
                for (std::size_t d = 0; d < index.size(); ++d) {
                    if (d) text += ',';
                    text += std::to_string(index[d]);
                }
                text += "]";
            }
            PyList_SET_ITEM(
                names.ptr(), k,
                steal(PyUnicode_FromStringAndSize(text.data(), text.size())).release().ptr());
            // Advances the index like an odometer from the last dimension: for shape (2, 3) it
            // goes [0,0], [0,1], [0,2], [1,0], which is C order.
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
    // sense must be a str equal to one of the three sense names; the char returned is the first
    // character of the matching name.
    const Names &n = names();
    for (PyObject *s : {n.less_equal, n.greater_equal, n.equal})
        if (PyUnicode_Check(sense) && PyUnicode_Compare(sense, s) == 0)
            return static_cast<char>(PyUnicode_READ_CHAR(s, 0));
    // A failed comparison leaves a Python error set, which is raised in preference to the
    // invalid-sense error.
    if (PyErr_Occurred()) throw py::error_already_set();
    throw_tarnex(TNX_ERROR_INVALID_ARGUMENT, "Invalid constraint sense");
}

// _add_row(cmodel, lhs, sense, rhs, name) -> Constr or QConstr. All terms
// move to the left: lhs - rhs (sense) 0, merged; the constant becomes the
// right-hand side.
PyObject *add_row(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        if (nargs != 5) throw py::type_error("_add_row() takes 5 arguments");
        PyObject *cmodel = args[0], *lhs = args[1], *rhs = args[3];
        model_of(cmodel);  // a wrong or disposed handle fails before any work
        // Sense and name are converted before any terms are read, so a bad argument fails first.
        char sense = sense_char(args[2]);
        std::string name = utf8_name(args[4], "name");
        Kind kl = classify(lhs), kr = classify(rhs);
        if (kl == Kind::Unknown || kr == Kind::Unknown)
            throw py::type_error("constraint sides must be numbers, Var, LinExpr or QuadExpr");
        QuadTerms t;
        // The right side is read with factor -1 into the same terms: x + 2 <= 5 becomes x with
        // constant -3, merged by normalize_terms, and rhs_value is then 3.
        read_operand(lhs, kl, 1.0, t);
        read_operand(rhs, kr, -1.0, t);
        normalize_terms(t);
        // Decided by the kinds of the operands, not by the merged terms, so a QuadExpr side gives
        // a QConstr even if its quadratic terms cancel.
        const bool quadratic = kl == Kind::Quad || kr == Kind::Quad;
        std::vector<int> lind;
        // Every variable is mapped to its column before the engine is called; one of another model
        // or with a negative index fails with nothing added.
        for (const auto &v : t.lin.vars) lind.push_back(column_of(v.ptr(), cmodel));
        const double rhs_value = 0.0 - t.lin.constant;  // never -0.0
        const int64_t nlin = static_cast<int64_t>(lind.size());
        if (!quadratic) {
            // A block of one row whose entries run from 0 to nlin.
            const int64_t indptr[2] = {0, nlin};
            const tnx_row_block row = {1, indptr, lind.data(), t.lin.coeffs.data()};
            const char *caption = name.c_str();
            engine_call(cmodel, [&](TNXmodel *model) {
                return tnx_model_add_rows(model, &row, &sense, &rhs_value, &caption);
            });
        } else {
            // first and second hold the columns of the two variables of each quadratic term, in
            // the order of t.coeffs.
            std::vector<int> first, second;
            for (std::size_t k = 0; k < t.coeffs.size(); ++k) {
                first.push_back(column_of(t.vars1[k].ptr(), cmodel));
                second.push_back(column_of(t.vars2[k].ptr(), cmodel));
            }
            const tnx_linear_terms linear = {nlin, lind.data(), t.lin.coeffs.data()};
            const tnx_quadratic_terms quad = {static_cast<int64_t>(first.size()), first.data(),
                                              second.data(), t.coeffs.data()};
            engine_call(cmodel, [&](TNXmodel *model) {
                return tnx_model_add_quadratic_row(model, &linear, &quad, sense, rhs_value,
                                                   name.c_str());
            });
        }
        // The element is made only after the engine has added the row; its name is the str given
        // as args[4].
        return new_element(quadratic ? &QConstr_Type : &Constr_Type, cmodel, args[4])
            .release()
            .ptr();
    });
}

// A read-only C-contiguous buffer of `n` items of one of the given formats
// (a single struct code each, e.g. 'q' and 'l' for int64).
class ItemBuffer {
public:
    ItemBuffer(PyObject *arg, const char *what, const char *codes, Py_ssize_t itemsize)
        : buffer_(arg, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {
        const Py_buffer &v = buffer_.view();
        // Accepted only if the item size matches and the format equals one of the listed codes:
        // with "ql" and item size 8, a buffer reporting either q or l passes.
        bool ok = v.itemsize == itemsize;
        if (ok) {
            ok = false;
            for (const char *c = codes; *c; ++c) ok |= format_is(v.format, *c);
        }
        if (!ok) throw py::type_error(std::string(what) + " has the wrong item type");
        size_ = v.len / itemsize;
    }
    Py_ssize_t size() const { return size_; }
    template <typename T>
    const T *data() const {
        return static_cast<const T *>(buffer_.view().buf);
    }

private:
    // Held for the object's lifetime, so data() stays valid while the engine reads it.
    BufferView buffer_;
    Py_ssize_t size_ = 0;
};

// Creates the Constr objects of a row block, hands the block to the engine
// and fills `out` (None, or a C-contiguous object array of one cell per row).
py::object add_row_block(PyObject *cmodel, const tnx_row_block &block, char sense,
                         const std::vector<double> &rhs, PyObject *names_arg, PyObject *out_arg) {
    // Names, out and the Constr objects are all prepared before the engine call, so a failure
    // among them leaves the model unchanged.
    const std::size_t m = static_cast<std::size_t>(block.count);
    NameColumn names = name_column(names_arg, m);
    const OutCells out(out_arg, m);
    py::object result = new_element_list(&Constr_Type, cmodel, names, m);
    // The engine takes one sense per row, so the single sense is repeated m times.
    const std::vector<char> senses(m, sense);
    std::vector<const char *> name_ptrs = names.pointers();
    const char *const *captions = names.text.empty() ? nullptr : name_ptrs.data();
    engine_call(cmodel, [&](TNXmodel *model) {
        return tnx_model_add_rows(model, &block, senses.data(), rhs.data(), captions);
    });
    // out is filled only once the engine has added the rows.
    out.fill(result);
    return result;
}

// rhs must be a float64 buffer of exactly m values; unlike double_column, a single number is not
// accepted. Infinities map to TNX_INFINITY.
std::vector<double> rhs_column(PyObject *arg, std::size_t m) {
    ItemBuffer rhs(arg, "rhs", "d", sizeof(double));
    if (static_cast<std::size_t>(rhs.size()) != m)
        throw py::value_error("rhs must hold one value per row");
    std::vector<double> values(m);
    for (std::size_t i = 0; i < m; ++i) values[i] = engine_double(rhs.data<double>()[i]);
    return values;
}

// _add_rows(cmodel, indptr, indices, values, vars, sense, rhs, names, out)
// -> list of Constr. Row r is the sum of values[k] * vars[indices[k]] over
// k in indptr[r] .. indptr[r+1]-1, related by `sense` to rhs[r]: the rows of
// a sparse matrix (int64 indptr, int32 or int64 indices, float64 values)
// times a vector of variables (a one-dimensional object array).
PyObject *add_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        if (nargs != 9) throw py::type_error("_add_rows() takes 9 arguments");
        PyObject *cmodel = args[0];
        model_of(cmodel);  // a wrong or disposed handle fails before any work
        // indptr takes int64 under either struct code, q or l.
        ItemBuffer indptr(args[1], "indptr", "ql", sizeof(std::int64_t));
        // The indices buffer is opened once just to read its item size: 8 selects int64 indices,
        // anything else asks for 4-byte int32 items, which ItemBuffer then checks.
        const bool wide = [&] {
            BufferView probe(args[2], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
            return probe.view().itemsize == 8;
        }();
        ItemBuffer indices(args[2], "indices", wide ? "ql" : "i", wide ? 8 : 4);
        ItemBuffer values(args[3], "values", "d", sizeof(double));
        // vars must report the object format; its cells are read in place below.
        BufferView vars_buffer(args[4], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (!format_is(vars_buffer.view().format, 'O'))
            throw py::type_error("vars must be an object array");
        const Py_ssize_t nvars = vars_buffer.view().len / Py_ssize_t(sizeof(PyObject *));
        char sense = sense_char(args[5]);
        // m rows need m + 1 offsets, so indptr [0] is a valid block of no rows.
        if (indptr.size() < 1) throw py::value_error("indptr must hold at least one offset");
        const std::size_t m = static_cast<std::size_t>(indptr.size() - 1);
        const std::int64_t *ptr = indptr.data<std::int64_t>();
        // Offsets start at 0, the last one stays within values, and indices and values have the
        // same length.
        if (ptr[0] != 0 || ptr[m] > values.size() || values.size() != indices.size())
            throw py::value_error("malformed row block");
        // Offsets may not decrease: indptr [0, 2, 3] gives rows of two entries and one entry,
        // while [0, 3, 2] is refused.
        for (std::size_t r = 0; r < m; ++r)
            if (ptr[r + 1] < ptr[r]) throw py::value_error("malformed row block");
        // The column of every variable, each checked once.
        PyObject *const *var_cells = static_cast<PyObject *const *>(vars_buffer.view().buf);
        // Null cells are refused before is_var is called; a Var of another model fails in
        // column_of.
        std::vector<int> column(static_cast<std::size_t>(nvars));
        for (Py_ssize_t k = 0; k < nvars; ++k) {
            PyObject *v = var_cells[k];
            if (!v || !is_var(v)) throw py::type_error("vars must hold Var objects");
            column[static_cast<std::size_t>(k)] = column_of(v, cmodel);
        }
        // Only the first ptr[m] entries are used; the checks above keep ptr[m] within both
        // buffers.
        const std::size_t nnz = static_cast<std::size_t>(ptr[m]);
        std::vector<int> cols(nnz);
        for (std::size_t k = 0; k < nnz; ++k) {
            const std::int64_t j = wide ? indices.data<std::int64_t>()[k]
                                        : indices.data<std::int32_t>()[k];
            // Indices are positions in vars, not engine columns: j must lie in 0 .. nvars-1 and is
            // mapped through column.
            if (j < 0 || j >= nvars) throw py::value_error("row block index out of range");
            cols[k] = column[static_cast<std::size_t>(j)];
        }
        std::vector<double> rhs = rhs_column(args[6], m);
        // The engine reads the values in place; `values` holds their buffer.
        const tnx_row_block block = {static_cast<int64_t>(m), ptr, cols.data(),
                                     values.data<double>()};
        return add_row_block(cmodel, block, sense, rhs, args[7], args[8]).release().ptr();
    });
}

// The expressions of a row block: a list, or a one-dimensional object
// array (its cells in order), held for the call.
std::vector<py::object> expression_items(PyObject *arg) {
    // A list is copied into held references item by item.
    if (PyList_Check(arg)) return list_items(arg, "exprs");
    BufferView buffer(arg, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const Py_buffer &v = buffer.view();
    if (!format_is(v.format, 'O') || v.itemsize != sizeof(PyObject *))
        throw py::type_error("exprs must be a list or an object array");
    const std::size_t n = static_cast<std::size_t>(v.len) / sizeof(PyObject *);
    PyObject *const *cells = static_cast<PyObject *const *>(v.buf);
    std::vector<py::object> items;
    items.reserve(n);
    // Empty cells of an object array are read as None, which then fails the LinExpr check of
    // add_expr_rows.
    for (std::size_t i = 0; i < n; ++i) items.push_back(borrow(cells[i] ? cells[i] : Py_None));
    return items;
}

// Appends the merged terms of a plain LinExpr (cont_ref None) of float
// coefficients and Vars to a row, as read_linexpr and normalize_terms give
// them: a variable's first place keeps its summed coefficient, zero sums
// leave. False, with nothing appended, for any other expression. Reads only,
// so no Python code runs while the lists are looked at.
bool append_plain_row(PyObject *e, PyObject *cmodel, std::vector<int> &cols,
                      std::vector<double> &coeffs, double &constant) {
    auto *le = reinterpret_cast<TnxLinExprObject *>(e);
    // Any cont_ref, missing or non-list lists, a length mismatch or more than 16 terms sends the
    // expression to the general path.
    if (le->cont_ref && le->cont_ref != Py_None) return false;
    if (!le->coeffs || !le->vars || !PyList_Check(le->coeffs) || !PyList_Check(le->vars))
        return false;
    const Py_ssize_t n = PyList_GET_SIZE(le->coeffs);
    if (n != PyList_GET_SIZE(le->vars) || n > 16) return false;
    PyObject *vars[16];
    double values[16];
    Py_ssize_t kept = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *c = PyList_GET_ITEM(le->coeffs, k), *v = PyList_GET_ITEM(le->vars, k);
        // Only exact floats and Vars qualify; an int coefficient or a float subclass returns
        // false, with nothing appended yet.
        if (!PyFloat_CheckExact(c) || !is_var(v)) return false;
        Py_ssize_t slot = 0;
        while (slot < kept && vars[slot] != v) ++slot;
        if (slot == kept) {
            vars[kept] = v;
            values[kept++] = 1.0 * PyFloat_AS_DOUBLE(c);
        } else {
            values[slot] += 1.0 * PyFloat_AS_DOUBLE(c);
        }
    }
    // start marks where this row began, so a failing column_of can cut both vectors back to it
    // before rethrowing.
    const std::size_t start = cols.size();
    for (Py_ssize_t k = 0; k < kept; ++k) {
        // Sums of exactly zero leave: 1.5*x - 1.5*x appends nothing and makes an empty row.
        if (values[k] == 0.0) continue;
        try {
            cols.push_back(column_of(vars[k], cmodel));
        } catch (...) {
            cols.resize(start);
            coeffs.resize(start);
            throw;
        }
        coeffs.push_back(values[k]);
    }
    // Adding to 0.0 turns a constant of -0.0 into 0.0.
    constant = 0.0 + 1.0 * le->constant;
    return true;
}

// _add_expr_rows(cmodel, exprs, sense, rhs, names, out) -> list of Constr:
// one row exprs[r] sense rhs[r] per LinExpr of a list or a one-dimensional
// object array; each expression's constant moves to the right-hand side.
PyObject *add_expr_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        if (nargs != 6) throw py::type_error("_add_expr_rows() takes 6 arguments");
        PyObject *cmodel = args[0];
        model_of(cmodel);
        // exprs holds references for the whole call, so the expressions stay alive while their
        // lists are read.
        std::vector<py::object> exprs = expression_items(args[1]);
        char sense = sense_char(args[2]);
        const std::size_t m = exprs.size();
        std::vector<double> rhs = rhs_column(args[3], m);
        // indptr[0] is 0, and each later entry is set as its row ends.
        std::vector<int64_t> indptr(m + 1, 0);
        std::vector<int> cols;
        std::vector<double> coeffs;
        cols.reserve(2 * m);
        coeffs.reserve(2 * m);
        for (std::size_t r = 0; r < m; ++r) {
            PyObject *e = exprs[r].ptr();
            if (!is_linexpr(e)) throw py::type_error("exprs must hold LinExpr objects");
            double constant = 0.0;
            // When the fast path declines, nothing has been appended, and the row is read with
            // read_linexpr and normalize_terms instead.
            if (!append_plain_row(e, cmodel, cols, coeffs, constant)) {
                LinTerms t;
                read_linexpr(e, 1.0, t);
                normalize_terms(t);
                for (std::size_t k = 0; k < t.vars.size(); ++k) {
                    cols.push_back(column_of(t.vars[k].ptr(), cmodel));
                    coeffs.push_back(t.coeffs[k]);
                }
                constant = t.constant;
            }
            indptr[r + 1] = static_cast<int64_t>(cols.size());
            // The constant moves to the right: x + 4 with rhs 10 becomes the row x with rhs 6.
            rhs[r] -= constant;
        }
        const tnx_row_block block = {static_cast<int64_t>(m), indptr.data(), cols.data(),
                                     coeffs.data()};
        return add_row_block(cmodel, block, sense, rhs, args[4], args[5]).release().ptr();
    });
}

// _add_quad_rows(cmodel, quads, lins, sense, rhs, names, out) -> list of
// QConstr: row r is quads[r] + lins[r] (a QuadExpr and a LinExpr) related by
// `sense` to rhs[r]; each row's terms are read and merged in C++ and handed
// to the engine as arrays, the constant moved to the right-hand side.
PyObject *add_quad_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return guard([&] {
        if (nargs != 7) throw py::type_error("_add_quad_rows() takes 7 arguments");
        PyObject *cmodel = args[0];
        model_of(cmodel);
        std::vector<py::object> quads = list_items(args[1], "quads");
        std::vector<py::object> lins = list_items(args[2], "lins");
        if (quads.size() != lins.size())
            throw py::value_error("quads and lins must hold one expression per row");
        char sense = sense_char(args[3]);
        const std::size_t m = quads.size();
        std::vector<double> rhs = rhs_column(args[4], m);
        // Names and out are checked before any expression is read.
        NameColumn names = name_column(args[5], m);
        const OutCells out(args[6], m);
        // Each Row owns its arrays, so they outlive the loop that fills them and stay valid for
        // that row's engine call.
        struct Row {
            std::vector<int> lind, first, second;
            std::vector<double> lval, qval;
            double rhs;
        };
        // Every row is read and checked before the engine sees any.
        std::vector<Row> rows(m);
        for (std::size_t r = 0; r < m; ++r) {
            PyObject *q = quads[r].ptr(), *l = lins[r].ptr();
            if (!is_quadexpr(q)) throw py::type_error("quads must hold QuadExpr objects");
            if (!is_linexpr(l)) throw py::type_error("lins must hold LinExpr objects");
            QuadTerms t;
            // Both are read with factor 1 into one set of terms, so normalize_terms merges the
            // LinExpr's linear terms with those of the QuadExpr.
            read_operand(q, Kind::Quad, 1.0, t);
            read_operand(l, Kind::Lin, 1.0, t);
            normalize_terms(t);
            Row &row = rows[r];
            for (std::size_t k = 0; k < t.lin.vars.size(); ++k)
                row.lind.push_back(column_of(t.lin.vars[k].ptr(), cmodel));
            row.lval = t.lin.coeffs;
            for (std::size_t k = 0; k < t.coeffs.size(); ++k) {
                row.first.push_back(column_of(t.vars1[k].ptr(), cmodel));
                row.second.push_back(column_of(t.vars2[k].ptr(), cmodel));
            }
            row.qval = t.coeffs;
            // The constant moves to the right-hand side, as in _add_row, but against the row's own
            // rhs[r].
            row.rhs = rhs[r] - t.lin.constant;
        }
        // The QConstr objects are made after every row has passed its checks.
        py::object result = new_element_list(&QConstr_Type, cmodel, names, m);
        for (std::size_t r = 0; r < m; ++r) {
            const Row &row = rows[r];
            const tnx_linear_terms linear = {static_cast<int64_t>(row.lind.size()),
                                             row.lind.data(), row.lval.data()};
            const tnx_quadratic_terms quad = {static_cast<int64_t>(row.first.size()),
                                              row.first.data(), row.second.data(),
                                              row.qval.data()};
            // Without names, each row gets an empty caption.
            const char *caption = names.text.empty() ? "" : names.text[r].c_str();
            engine_call(cmodel, [&](TNXmodel *model) {
                // Adding 0.0 turns a right-hand side of -0.0 into 0.0.
                return tnx_model_add_quadratic_row(model, &linear, &quad, sense, row.rhs + 0.0,
                                                   caption);
            });
        }
        // out is written after the last row has been handed over.
        out.fill(result);
        return result.release().ptr();
    });
}

// _add_generals(cmodel, resvars, trees, names) -> list of GenConstr, one
// y = f(x) per pair of result variable and expression tree.
PyObject *add_generals(PyObject *, PyObject *args) {
    return guard([&] {
        PyObject *cmodel, *resvars_arg, *trees_arg, *names_arg;
        if (!PyArg_ParseTuple(args, "OOOO:_add_generals", &cmodel, &resvars_arg, &trees_arg,
                              &names_arg))
            throw py::error_already_set();
        model_of(cmodel);  // a wrong or disposed handle fails before any work
        std::vector<py::object> resvars = list_items(resvars_arg, "resvars");
        std::vector<py::object> trees = list_items(trees_arg, "trees");
        if (resvars.size() != trees.size())
            throw py::value_error("resvars and trees differ in length");
        NameColumn names = name_column(names_arg, resvars.size());
        std::vector<int> columns;
        // All result variables and trees are checked and mapped to columns before any GenConstr is
        // made.
        for (std::size_t i = 0; i < resvars.size(); ++i) {
            if (!is_var(resvars[i].ptr()))
                throw py::type_error("the result variable must be a Var");
            if (!is_exprtree(trees[i].ptr())) throw py::type_error("expected an expression tree");
            columns.push_back(column_of(resvars[i].ptr(), cmodel));
        }
        std::vector<py::object> constrs;
        // Each GenConstr keeps new references to its result variable and its tree; the engine
        // receives only the columns.
        for (std::size_t i = 0; i < resvars.size(); ++i) {
            py::object c = new_element(&GenConstr_Type, cmodel, names.object(i));
            auto *g = reinterpret_cast<GenConstrObject *>(c.ptr());
            g->resvar = Py_NewRef(resvars[i].ptr());
            g->tree = Py_NewRef(trees[i].ptr());
            constrs.push_back(std::move(c));
        }
        py::object result = object_list(constrs);
        std::vector<const char *> name_ptrs = names.pointers();
        const char *const *captions = names.text.empty() ? nullptr : name_ptrs.data();
        // One call adds every general constraint, keyed by the result columns, with null captions
        // when no names were given.
        engine_call(cmodel, [&](TNXmodel *model) {
            return tnx_model_add_general(model, TNX_GENERAL_NONLINEAR,
                                         static_cast<int64_t>(columns.size()), columns.data(),
                                         captions);
        });
        return result.release().ptr();
    });
}

}  // namespace

// The METH_FASTCALL functions are cast through void (*)(void) to fit the PyCFunction slot.
PyMethodDef model_build_methods[] = {
    {"_default_env", default_env, METH_NOARGS,
     "_default_env()\n--\n\nThe process's engine environment handle."},
    {"_create_model", create_model, METH_VARARGS,
     "_create_model(env, title)\n--\n\nA new model handle."},
    {"_destroy_model", destroy_model, METH_O,
     "_destroy_model(cmodel)\n--\n\nFrees the engine model."},
    {"_commit_changes", commit_changes, METH_O,
     "_commit_changes(cmodel)\n--\n\nThe engine's commit of pending changes."},
    {"_setbusy", set_busy, METH_VARARGS,
     "_setbusy(cmodel, flag)\n--\n\nTest support: simulated optimization in progress."},
    {"_add_columns", (PyCFunction)(void (*)(void))add_columns, METH_FASTCALL,
     "_add_columns(cmodel, n, lb, ub, cost, kind, names, out)\n--\n\n"
     "Adds n variables; lb/ub/cost are numbers or float64 buffers of n values,\n"
     "kind a one-character str or n bytes, names None or a list of n str, out\n"
     "None or a C-contiguous object array of n cells to fill. Returns the Vars."},
    {"_indexed_names", indexed_names, METH_VARARGS,
     "_indexed_names(base, shape)\n--\n\nNames base[i,j,...] in C order."},
    {"_add_row", (PyCFunction)(void (*)(void))add_row, METH_FASTCALL,
     "_add_row(cmodel, lhs, sense, rhs, name)\n--\n\nAdds lhs sense rhs as a Constr or QConstr."},
    {"_add_rows", (PyCFunction)(void (*)(void))add_rows, METH_FASTCALL,
     "_add_rows(cmodel, indptr, indices, values, vars, sense, rhs, names, out)\n--\n\n"
     "Adds the rows of a sparse matrix times a vector of variables, one\n"
     "right-hand side per row. Returns the Constrs."},
    {"_add_expr_rows", (PyCFunction)(void (*)(void))add_expr_rows, METH_FASTCALL,
     "_add_expr_rows(cmodel, exprs, sense, rhs, names, out)\n--\n\n"
     "Adds one row per LinExpr of a list. Returns the Constrs."},
    {"_add_quad_rows", (PyCFunction)(void (*)(void))add_quad_rows, METH_FASTCALL,
     "_add_quad_rows(cmodel, quads, lins, sense, rhs, names, out)\n--\n\n"
     "Adds one quadratic row per pair of QuadExpr and LinExpr. Returns the\n"
     "QConstrs."},
    {"_add_generals", add_generals, METH_VARARGS,
     "_add_generals(cmodel, resvars, trees, names)\n--\n\nAdds y = f(x) general constraints."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace nucleus
