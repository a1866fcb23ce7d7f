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
// type itself: the first dictionary along its MRO that holds the name.
// Borrowed (the dictionary keeps it), or NULL when no dictionary holds it;
// never sets an exception. Reads the dictionaries only, so it runs no code.
PyObject *type_lookup(PyTypeObject *type, PyObject *name);

}  // namespace tnx

#endif  // TNX_CLASS_FACTORY_H
