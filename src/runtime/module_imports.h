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

}  // namespace tnx

#endif  // TNX_MODULE_IMPORTS_H
