// The class bodies of the module tarnexpy._arrayexpr and what the frame binds
// for them at load.
//
// Each class is made by the frame from its body: the class docstring and the
// member lists, in order of creation. A class whose members come from several
// source files lists one MemberList per file.
#ifndef ARRAYEXPR_CLASS_BODIES_H
#define ARRAYEXPR_CLASS_BODIES_H

#include <Python.h>

#include <vector>

#include "capi_table.h"
#include "class_factory.h"

namespace arrayexpr {

inline constexpr const char *kModuleName = "tarnexpy._arrayexpr";

struct ClassBody {
    const char *doc;  // nullptr: no docstring
    std::vector<tnx::MemberList> members;
};

ClassBody mvar_body();
ClassBody mlinexpr_body();
ClassBody mquadexpr_body();
ClassBody mconstr_body();
ClassBody mqconstr_body();
ClassBody mgenconstr_body();
ClassBody mnlexpr_body();
// The module functions of mfunctions, in order of creation (kind Method).
tnx::MemberList mfunctions_body();

// Bound privately at load (never module attributes). The type objects are
// checked against the expected instance sizes before they are kept.
PyTypeObject *linexpr_type();
PyTypeObject *quadexpr_type();
tnx_ptr_fn ptr_function();

}  // namespace arrayexpr

#endif  // ARRAYEXPR_CLASS_BODIES_H
