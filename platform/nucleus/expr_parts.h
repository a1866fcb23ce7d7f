// What LinExpr and QuadExpr share: their list fields, cont_ref, term access
// and the slots and methods that read or replace the whole expression. Each
// type file instantiates ExprParts over its term buffer.
#ifndef NUCLEUS_EXPR_PARTS_H
#define NUCLEUS_EXPR_PARTS_H

#include <cstddef>
#include <string>

#include "nucleus.h"

namespace nucleus {

// Maps a term buffer type to its Python object layout, its type object and its conversions. Only
// LinTerms and QuadTerms have specializations, so ExprParts works for these two alone.
template <class Terms>
struct ExprTraits;

template <>
struct ExprTraits<LinTerms> {
    using Object = TnxLinExprObject;
    using Refs = OwnedRefs<Object, &Object::coeffs, &Object::vars, &Object::cont_ref>;
    // name prefixes error messages, as in "LinExpr.getCoeff()", and qualname names the type and
    // appears in repr.
    static constexpr const char *name = "LinExpr";
    static constexpr const char *qualname = "tarnexpy.LinExpr";
    static PyTypeObject *type() { return &LinExpr_Type; }
    // Fills out with the expression's terms multiplied by scale. whole passes 1.0, and mul passes
    // its factor.
    static void read(PyObject *e, double scale, LinTerms &out) { read_linexpr(e, scale, out); }
    static void store(PyObject *e, const LinTerms &t) { store_linexpr(e, t); }
    static py::object make(const LinTerms &t) { return make_linexpr(t); }
    static double value(const LinTerms &t) { return linear_value(t); }
};

// Besides its own coefficient and var-pair lists, a QuadExpr owns a linexpr field, so Refs lists
// five owned references against three for LinExpr.
template <>
struct ExprTraits<QuadTerms> {
    using Object = TnxQuadExprObject;
    using Refs = OwnedRefs<Object, &Object::linexpr, &Object::coeffs, &Object::vars1,
                           &Object::vars2, &Object::cont_ref>;
    static constexpr const char *name = "QuadExpr";
    static constexpr const char *qualname = "tarnexpy.QuadExpr";
    static PyTypeObject *type() { return &QuadExpr_Type; }
    static void read(PyObject *e, double scale, QuadTerms &out) { read_quadexpr(e, scale, out); }
    static void store(PyObject *e, const QuadTerms &t) { store_quadexpr(e, t); }
    static py::object make(const QuadTerms &t) { return make_quadexpr(t); }
    static double value(const QuadTerms &t) { return quad_value(t); }
};

// The whole value of an expression, cont_ref chain included.
template <class Terms>
Terms whole(PyObject *expr) {
    Terms t;
    ExprTraits<Terms>::read(expr, 1.0, t);
    return t;
}

// Always throws TypeError. The setters call it when value is NULL, which is how CPython signals a
// delete.
[[noreturn]] void refuse_delete(const char *owner, const char *field);

// A list field of an expression; the closure of its getter and setter.
struct ListField {
    const char *owner;  // the type's name, for messages
    const char *name;
    // Byte offset of the PyObject * field inside the object, counted from the start of self.
    std::ptrdiff_t offset;

    // Returns a reference to the slot itself, so callers can read it or replace it in place.
    PyObject *&in(PyObject *self) const {
        return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset);
    }
};

// The field's list, made anew when the field is NULL or None, for code that
// appends to it.
PyObject *live_list(PyObject *self, const ListField &field);
// Appends the items of one list to another.
void extend_list(PyObject *list, PyObject *items);
// Item `arg` (an int) of a list field's value; `method` names the caller.
py::object term_item(PyObject *list, PyObject *arg, const std::string &method);

PyObject *get_list_field(PyObject *self, void *closure);
int set_list_field(PyObject *self, PyObject *value, void *closure);

// The closure is the address of field, so field must outlive the type that uses this entry.
constexpr PyGetSetDef list_getset(const ListField &field, const char *doc) {
    return {field.name, get_list_field, set_list_field, doc,
            const_cast<void *>(static_cast<const void *>(&field))};
}

// Gathers the slots, methods and cont_ref accessors that LinExpr and QuadExpr share. Terms picks
// the traits, and through them the object layout and conversions.
template <class Terms>
struct ExprParts {
    using Traits = ExprTraits<Terms>;
    using Object = typename Traits::Object;

    // Valid only for objects whose layout is Traits::Object.
    static Object *fields(PyObject *self) { return reinterpret_cast<Object *>(self); }

    static std::string method(const char *name) { return std::string(Traits::name) + "." + name; }

    // ---- slots

    static PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) {
        return guard([&] {
            // tp_alloc returns zero-filled memory, so store writes an empty expression over it
            // before the object is handed out.
            py::object self = steal(type->tp_alloc(type, 0));
            Traits::store(self.ptr(), Terms());
            // release passes the single owned reference to the caller.
            return self.release().ptr();
        });
    }

    static PyObject *tp_str(PyObject *self) {
        // Text is made from whole, so the terms reached through cont_ref are shown as well.
        return guard([&] { return new_str(term_text(whole<Terms>(self))); });
    }

    static PyObject *tp_repr(PyObject *self) {
        return guard([&] {
            return new_str("<" + std::string(Traits::qualname) + ": " +
                           term_text(whole<Terms>(self)) + ">");
        });
    }

    // The type: these slots, and the methods, fields and constructor of its own.
    static PyTypeObject make_type(const char *doc, PyMethodDef *methods, PyGetSetDef *getset,
                                  initproc init) {
        PyTypeObject t = static_type(Traits::qualname, sizeof(Object), doc,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
        // Refs names the owned PyObject fields, which goes with the GC flag above.
        Traits::Refs::install(t);
        t.tp_methods = methods;
        t.tp_getset = getset;
        t.tp_init = init;
        t.tp_new = tp_new;
        t.tp_str = tp_str;
        t.tp_repr = tp_repr;
        // The arithmetic and comparison slots are shared by both expression types.
        t.tp_as_number = &expr_number_methods;
        t.tp_richcompare = expr_richcompare;
        return t;
    }

    // ---- methods

    static PyObject *copy(PyObject *self, PyObject *) {
        // The copy is made from whole, so it holds the terms reached through cont_ref in one new
        // expression.
        return guard([&] { return Traits::make(whole<Terms>(self)).release().ptr(); });
    }

    static PyObject *clear(PyObject *self, PyObject *) {
        return guard([&] {
            Traits::store(self, Terms());
            Py_RETURN_NONE;
        });
    }

    static PyObject *normalize(PyObject *self, PyObject *) {
        return guard([&] {
            // Normalizes the whole value, chain included, and then stores the result back into
            // self.
            Terms t = whole<Terms>(self);
            normalize_terms(t);
            Traits::store(self, t);
            Py_RETURN_NONE;
        });
    }

    static PyObject *mul(PyObject *self, PyObject *factor) {
        return guard([&] {
            // Only values classified as Number are accepted, so Vars and expressions raise
            // TypeError.
            if (classify(factor) != Kind::Number)
                throw py::type_error(method("_mul() needs a number"));
            Terms t;
            // Scaling during the read and then storing replaces self with factor times its whole
            // value.
            Traits::read(self, to_double(factor), t);
            Traits::store(self, t);
            Py_RETURN_NONE;
        });
    }

    static PyObject *get_value(PyObject *self, PyObject *) {
        return guard([&] { return PyFloat_FromDouble(Traits::value(whole<Terms>(self))); });
    }

    static PyObject *size(PyObject *self, PyObject *) {
        // Counts only self's own coeffs list, not terms reached through cont_ref. A NULL or
        // non-list field gives 0, and nothing here throws, so no guard is needed.
        PyObject *coeffs = fields(self)->coeffs;
        return PyLong_FromSsize_t(coeffs && PyList_Check(coeffs) ? PyList_GET_SIZE(coeffs) : 0);
    }

    static PyObject *get_coeff(PyObject *self, PyObject *arg) {
        return guard([&] {
            // The stored coefficient is converted through to_double, so the caller always gets a
            // float.
            py::object c = term_item(fields(self)->coeffs, arg, method("getCoeff()"));
            return PyFloat_FromDouble(to_double(c.ptr()));
        });
    }

    // Item `arg` of one of the var lists, for getVar and its kin.
    static PyObject *term_var(PyObject *self, PyObject *arg, PyObject *Object::*vars,
                              const char *name) {
        return guard([&] {
            return term_item(fields(self)->*vars, arg, method(name)).release().ptr();
        });
    }

    // ---- cont_ref

    static PyObject *get_cont_ref(PyObject *self, void *) {
        // A field that was never set reads as None.
        PyObject *cont = fields(self)->cont_ref;
        return Py_NewRef(cont ? cont : Py_None);
    }

    static int set_cont_ref(PyObject *self, PyObject *value, void *) {
        return guard_int([&] {
            if (!value) refuse_delete(Traits::name, "cont_ref");
            // Only the exact type is accepted, so subclass instances and the other expression type
            // are refused.
            if (value != Py_None && !Py_IS_TYPE(value, Traits::type()))
                throw py::type_error(method("cont_ref must be None or a ") + Traits::name);
            // The value is refused when chain_reaches finds self along its chain, since following
            // cont_ref would then never end.
            if (chain_reaches(value, self, Traits::type()))
                throw py::value_error(method("cont_ref would form a cycle"));
            replace_field(fields(self)->cont_ref, borrow(value));
            return 0;
        });
    }

    static constexpr PyGetSetDef cont_ref_getset(const char *doc) {
        // The closure is nullptr because both accessors go to the fixed cont_ref field.
        return {"cont_ref", get_cont_ref, set_cont_ref, doc, nullptr};
    }
};

}  // namespace nucleus

#endif  // NUCLEUS_EXPR_PARTS_H
