// The import statements of a module body written in C++, run as Python runs
// them at module level: through the builtins' __import__, with the module's
// namespace as the importer's globals, each name bound as soon as it is
// fetched (so a failure leaves the earlier names bound).
#ifndef TNX_MODULE_IMPORTS_H
#define TNX_MODULE_IMPORTS_H

#include <Python.h>

#include <initializer_list>

namespace tnx {

// `import <name>` of a top-level module, bound under its own name.
// Throws error_already_set.
void import_module(PyObject *globals, const char *name);

// `from <modname> import <names>`: each name is the module's attribute, or
// else the module "<modname>.<name>" when sys.modules already holds it;
// otherwise ImportError "cannot import name <name>". Throws
// error_already_set.
void import_names(PyObject *globals, const char *modname,
                  std::initializer_list<const char *> names);

// `from <modname> import <name> as <alias>`, with the rules above.
void import_name_as(PyObject *globals, const char *modname, const char *name, const char *alias);

// The type `name` of the module `module` (named `modname`), for a module that
// reads the instance fields of that type directly: TypeError when it is not
// a type; a smaller instance (basic size plus item size, an item of 1 to 7
// bytes counting as 8) than `expected` fails with ValueError, since reads
// would run past the object; a larger basic size only warns
// (RuntimeWarning, an error only under a filter that makes it one). New
// reference; throws error_already_set.
PyTypeObject *sized_type(PyObject *module, const char *modname, const char *name,
                         Py_ssize_t expected);

}  // namespace tnx

#endif  // TNX_MODULE_IMPORTS_H
