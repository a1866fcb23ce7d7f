// The parts of the module tarnexpy._arrayexpr and what the frame binds for
// them at load.
//
// Each class is made by the frame from its part: the class docstring and the
// member lists, in order of creation. A class whose members come from several
// source files lists one MemberList per file.
#ifndef ARRAYEXPR_PARTS_H
#define ARRAYEXPR_PARTS_H

#include <Python.h>

#include <vector>

#include "capi_table.h"
#include "class_factory.h"

namespace arrayexpr {

inline constexpr const char *kModuleName = "tarnexpy._arrayexpr";

struct ClassPart {
    const char *doc;  // nullptr: no docstring
    std::vector<tnx::MemberList> members;
};

ClassPart mvar_part();
ClassPart mlinexpr_part();
ClassPart mquadexpr_part();
ClassPart mconstr_part();
ClassPart mqconstr_part();
ClassPart mgenconstr_part();
ClassPart mnlexpr_part();
// The module functions of mfunctions, in order of creation (kind Method).
tnx::MemberList mfunctions_part();

// Bound privately at load (never module attributes). The type objects are
// checked against the expected instance sizes before they are kept.
PyTypeObject *linexpr_type();
PyTypeObject *quadexpr_type();
tnx_ptr_fn ptr_function();

}  // namespace arrayexpr

#endif  // ARRAYEXPR_PARTS_H
