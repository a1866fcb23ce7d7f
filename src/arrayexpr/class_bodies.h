// The class bodies of the module tarnexpy._arrayexpr and what the frame binds
// for them at load.
//
// Each class is made by the frame from its body: the class docstring and the
// member lists, in order of creation. A class whose members come from several
// source files lists one MemberList per file.
#ifndef ARRAYEXPR_CLASS_BODIES_H
#define ARRAYEXPR_CLASS_BODIES_H

#include <Python.h>

#include <initializer_list>
#include <vector>

#include "runtime/capi_table.h"
#include "runtime/class_factory.h"
#include "runtime/path_counts.h"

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
// The class Var of _nucleus as the module body imported it (nullptr before).
PyTypeObject *var_type();
tnx_ptr_fn ptr_function();

// _propaccess's batched attribute calls over native buffers, and the list
// functions bound as module globals at load: the handles take the native
// calls while those globals are still the functions bound then.
struct TypedAttrCalls {
    tnx_typed_read_fn read = nullptr;
    tnx_typed_write_fn write = nullptr;
    PyObject *list_reader = nullptr;  // _gettypedattrlist as bound at load
    PyObject *list_writer = nullptr;  // _settypedattrlist as bound at load
};
const TypedAttrCalls &typed_attr_calls();

// Fused native paths replace a chain of Python-level calls (x._toexpr(),
// then +; MLinExpr._from_mvar, then *=) by one pass that gives the same
// result. They are taken only while that chain would reach what the module
// defined: each named module global is still the object the module body
// bound, and each named member of a class (MVar or MLinExpr), looked up on
// that class, is still the member the module gave it. Names are interned
// (TNX_NAME).
struct ChainMembers {
    PyObject *cls;  // the class's global name; the global itself is checked too
    std::initializer_list<PyObject *> members;
};
bool chain_as_defined(std::initializer_list<PyObject *> globals,
                      std::initializer_list<ChainMembers> lookups);

// Whether obj's type is exactly the class the module made under that name
// (a subclass may override any step of a chain), and its instance
// dictionary holds no name the class defines (the chain would call that
// entry where the class's member stands).
bool is_defined_class_instance(PyObject *obj, PyObject *cls_name);

// The fused paths, each counted where it has built its result; the module
// publishes the counts at load for the test module.
enum class FusedPath { MVarScaling, MVarSum, MVarArrayProduct, MLinExprScaledCopy, Count };
extern tnx::PathCount fused_builds[static_cast<int>(FusedPath::Count)];
inline void count_fused(FusedPath path) { ++fused_builds[static_cast<int>(path)].count; }

}  // namespace arrayexpr

#endif  // ARRAYEXPR_CLASS_BODIES_H
