// Instance layouts of the scalar expression types LinExpr and QuadExpr of
// tarnexpy._nucleus, whose fields other modules read and write directly.
//
// Rules for code that touches the fields:
// - In a live object the list fields are always Python lists (never NULL).
//   Assigning None to a list field from Python stores a new empty list;
//   anything but a list or None is refused with TypeError. Code writing the
//   fields from C must keep them lists and keep parallel lists equally long.
// - Parallel lists: LinExpr term k is coeffs[k] * vars[k]; QuadExpr term k is
//   coeffs[k] * vars1[k] * vars2[k]. Coefficients are floats (anything with a
//   float conversion is accepted on reading), variables are Var objects, and
//   a variable may occur in several terms.
// - cont_ref is None for a plain expression, or another expression of the
//   same type whose value is part of this one (a deferred sum). It is only
//   read, never changed through this object, so several expressions may
//   share it; _flatten() folds it into the lists and sets it to None.
//   Value of a LinExpr: constant + sum of its terms + value of cont_ref.
//   Value of a QuadExpr: value of linexpr + sum of its terms + value of
//   cont_ref.
// - Every reference held in a field is a strong reference.
// - The constructors store nothing but these fields: a new expression may
//   be made by the type's tp_alloc with every field written before any
//   other code runs (lists of its own, cont_ref None).
#ifndef TNX_NUCLEUS_LAYOUT_H
#define TNX_NUCLEUS_LAYOUT_H

#include <Python.h>

struct TnxLinExprObject {
    PyObject_HEAD
    double constant;
    PyObject *coeffs;    // list of float
    PyObject *vars;      // list of Var, parallel to coeffs
    PyObject *cont_ref;  // None or a LinExpr
};

struct TnxQuadExprObject {
    PyObject_HEAD
    PyObject *linexpr;   // LinExpr: linear terms and constant
    PyObject *coeffs;    // list of float
    PyObject *vars1;     // list of Var, parallel to coeffs
    PyObject *vars2;     // list of Var, parallel to coeffs
    PyObject *cont_ref;  // None or a QuadExpr
};

// The model elements Var, Constr, QConstr and GenConstr (which adds fields
// after these). Their types are immutable, and the index attribute of each
// (_colno, _rowno, _qconstrno, _genconstrno) is a data descriptor of the
// type that reads `index` as an int.
struct TnxElementObject {
    PyObject_HEAD
    PyObject *cmodel;  // the model's handle object
    PyObject *name;    // NULL or the name given
    int index;         // >= 0 in the model, -1 pending, <= -2 removed
    int removal;
};

static_assert(sizeof(TnxLinExprObject) == 48, "LinExpr instances are 48 bytes");
static_assert(sizeof(TnxQuadExprObject) == 56, "QuadExpr instances are 56 bytes");

#endif  // TNX_NUCLEUS_LAYOUT_H
