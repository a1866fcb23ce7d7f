// Counts of the fast paths a module takes, for the test module.
//
// A fast path that stands for a slower chain of calls must give the chain's
// result, so tests compare the two; only a count shows that the fast path
// is still taken where it should be and refused where it must be. A module
// keeps one PathCount per path, bumps it with a plain increment where the
// path builds its result, and publishes its table once at load in the
// interpreter's own dictionary (which Python code does not see: the
// module's namespace stays as it is); tarnexpy._coretest reads it from
// there by the module's name.
#ifndef TNX_PATH_COUNTS_H
#define TNX_PATH_COUNTS_H

#include <Python.h>

#include <span>

namespace tnx {

struct PathCount {
    const char *name;  // static text
    Py_ssize_t count;
};

// Publishes `counts` (static storage) under `module_name`. Throws
// error_already_set.
void publish_path_counts(const char *module_name, std::span<PathCount> counts);

// The table a module published under `module_name`; throws LookupError when
// none was.
std::span<PathCount> published_path_counts(const char *module_name);

}  // namespace tnx

#endif  // TNX_PATH_COUNTS_H
