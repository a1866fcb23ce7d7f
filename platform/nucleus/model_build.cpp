// Module-level helpers of the model class (_nucmodel.Model) that build
// things: the environment, models, variables and constraints.
#include <optional>

#include "model_args.h"

namespace nucleus {

namespace {

// ---- environments and models ----------------------------------------------

PyObject *default_env(PyObject *, PyObject *) {
    return guard([&] {
        static PyObject *env_handle = nullptr;  // one per process, never freed
        if (!env_handle) {
            TNXenv *env = nullptr;
            if (int rc = TNXloadenv(&env)) throw_tarnex(rc, "Failed to create the engine environment");
            PyObject *obj = EnvHandleType.tp_alloc(&EnvHandleType, 0);
            if (!obj) {
                TNXfreeenv(env);
                throw py::error_already_set();
            }
            reinterpret_cast<EnvHandleObject *>(obj)->env = env;
            env_handle = obj;
        }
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
        h->env = Py_NewRef(env_obj);
        if (int rc = TNXnewmodel(env, &h->model, text.c_str())) {
            h->model = nullptr;
            throw_tarnex(rc, TNXgetenverrormsg(env));
        }
        return obj.release().ptr();
    });
}

PyObject *free_model(PyObject *, PyObject *cmodel) {
    return guard([&] {
        if (!Py_IS_TYPE(cmodel, &ModelHandleType)) throw py::type_error("expected a model handle");
        auto *h = reinterpret_cast<ModelHandleObject *>(cmodel);
        if (h->model) TNXfreemodel(h->model);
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
        if (nargs != 8) throw py::type_error("_addvars() takes 8 arguments");
        PyObject *cmodel = args[0];
        TNXmodel *model = model_of(cmodel);
        int n = as_int(args[1], "n");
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
            out.emplace(args[7], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE);
            cells = object_cells(*out, n);
        }
        std::vector<py::object> vars;
        vars.reserve(n);
        for (int i = 0; i < n; ++i) vars.push_back(new_element(&VarType, cmodel, names.object(i)));
        py::object result = object_list(vars);
        std::vector<const char *> name_ptrs = names.pointers();
        check_engine(model, TNXaddvars(model, n, lb.data(), ub.data(), obj.data(), vtype.data(),
                                       names.text.empty() ? nullptr : name_ptrs.data()));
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
            Py_ssize_t e = PyNumber_AsSsize_t(PyTuple_GET_ITEM(shape, d), PyExc_OverflowError);
            if (e == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (e < 0) throw py::value_error("negative extent in shape");
            extents.push_back(e);
            if (e != 0 && total > PY_SSIZE_T_MAX / e) throw py::value_error("shape is too large");
            total *= e;
        }
        py::object names = steal(PyList_New(total));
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
    for (PyObject *s : {n.less_equal, n.greater_equal, n.equal})
        if (PyUnicode_Check(sense) && PyUnicode_Compare(sense, s) == 0)
            return static_cast<char>(PyUnicode_READ_CHAR(s, 0));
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
        read_operand(lhs, kl, 1.0, t);
        read_operand(rhs, kr, -1.0, t);
        normalize_terms(t);
        const bool quadratic = kl == Kind::Quad || kr == Kind::Quad;
        std::vector<int> lind;
        for (const auto &v : t.lin.vars) lind.push_back(column_of(v.ptr(), cmodel));
        const double rhs_value = -t.lin.constant;
        const int nlin = static_cast<int>(lind.size());
        if (!quadratic) {
            const int beg = 0;
            const char *cname = name.c_str();
            check_engine(model, TNXaddconstrs(model, 1, nlin, &beg, lind.data(),
                                              t.lin.coeffs.data(), &sense, &rhs_value, &cname));
        } else {
            std::vector<int> qrow, qcol;
            for (std::size_t k = 0; k < t.coeffs.size(); ++k) {
                qrow.push_back(column_of(t.vars1[k].ptr(), cmodel));
                qcol.push_back(column_of(t.vars2[k].ptr(), cmodel));
            }
            check_engine(model, TNXaddqconstr(model, nlin, lind.data(), t.lin.coeffs.data(),
                                              static_cast<int>(qrow.size()), qrow.data(),
                                              qcol.data(), t.coeffs.data(), sense, rhs_value,
                                              name.c_str()));
        }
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
        if (resvars.size() != trees.size())
            throw py::value_error("resvars and trees differ in length");
        NameColumn names = name_column(names_arg, resvars.size());
        std::vector<int> columns;
        for (std::size_t i = 0; i < resvars.size(); ++i) {
            if (!is_var(resvars[i].ptr()))
                throw py::type_error("the result variable must be a Var");
            if (!is_exprtree(trees[i].ptr())) throw py::type_error("expected an expression tree");
            columns.push_back(column_of(resvars[i].ptr(), cmodel));
        }
        std::vector<py::object> constrs;
        for (std::size_t i = 0; i < resvars.size(); ++i) {
            const char *cname = names.text.empty() ? "" : names.text[i].c_str();
            check_engine(model, TNXaddgenconstr(model, TNX_GENCONSTR_NL, columns[i], cname));
            py::object c = new_element(&GenConstrType, cmodel, names.object(i));
            auto *g = reinterpret_cast<GenConstrObject *>(c.ptr());
            g->resvar = Py_NewRef(resvars[i].ptr());
            g->tree = Py_NewRef(trees[i].ptr());
            constrs.push_back(std::move(c));
        }
        return object_list(constrs).release().ptr();
    });
}

}  // namespace

PyMethodDef model_build_methods[] = {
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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace nucleus
