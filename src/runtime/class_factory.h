// Classes made at module load the way a class statement makes them: the
// bases after their __mro_entries__, the most derived metaclass of those, its
// __prepare__ namespace, the class attributes,
// then the members (native functions wrapped by their kind), in order.
#ifndef TNX_CLASS_FACTORY_H
#define TNX_CLASS_FACTORY_H

#include <Python.h>

#include <span>

#include "native_function.h"

namespace tnx {

enum class MemberKind { Method, Property, StaticMethod, ClassMethod };

struct MemberDef {
    MemberKind kind;
    FuncDef func;
};

// One member list; a class's members may come from several parts of a module.
using MemberList = std::span<const MemberDef>;

struct ClassAttr {
    const char *name;
    PyObject *value;  // borrowed
};

struct ClassDef {
    const char *name;
    const char *doc;  // nullptr: the namespace gets no __doc__ entry
    std::span<const ClassAttr> attrs;
    std::span<const MemberList> members;
};

// Creates the class `def.name` of module `module_name` from `bases` (a tuple;
// empty for a class statement without bases). New reference, or NULL with an
// exception set.
PyObject *make_class(const char *module_name, const ClassDef &def, PyObject *bases);

// What an attribute lookup on instances of `type` finds for `name` in the
// type itself: the first dictionary along its MRO that holds the name, or an
// empty handle when none does. Reads the dictionaries only, but a key of one
// whose hash collides with `name` runs its __eq__: the walk stops at the
// first lookup that raises, and that error propagates (error_already_set).
// Never called with an error set: the dictionary lookups, as any call of
// CPython's API, may not run with one.
pybind11::object type_lookup(PyTypeObject *type, PyObject *name);

// Whether obj's own dictionary holds an entry that an attribute lookup on obj
// finds before its type's member: `name`, or, for a null name, any name that
// the own dictionary of obj's type holds (or any key that is no str, which may
// compare equal to one). An object without a dictionary yet shadows nothing;
// where its type keeps the dictionary at a fixed offset, none is made to be
// read (the interpreter's managed dictionaries of 3.11 on have no public
// reader that makes none). Errors of the lookups propagate (error_already_set).
bool instance_shadows_member(PyObject *obj, PyObject *name = nullptr);

}  // namespace tnx

#endif  // TNX_CLASS_FACTORY_H
