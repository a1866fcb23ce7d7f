// The value rules and messages every attribute function applies, and the
// ways into the engine that they share.
#ifndef PROPACCESS_ATTR_RULES_H
#define PROPACCESS_ATTR_RULES_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "runtime/attr_protocol.h"
#include "runtime/capi_table.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "runtime/raise_errors.h"
#include "runtime/tarnex_engine.h"

namespace propaccess {

namespace py = pybind11;

// Native functions of the sibling modules, bound once at load.
struct Natives {
    tnx_errmsg_fn env_errormsg = nullptr;
    tnx_errmsg_fn model_errormsg = nullptr;
    tnx_ptr_fn ptr = nullptr;
};
extern Natives natives;

using tnx::AttrInfo;
using tnx::DataType;
using tnx::attr_info;
using tnx::call;
using tnx::compare;
using tnx::data_type_of;
using tnx::own;
using tnx::raise_new;
using tnx::truth;

// True for a str attribute name with a NUL in it: no engine name has one,
// and such a name must not reach the engine cut short.
bool name_has_nul(py::handle attrname);

// The engine's spelling of an attribute name: `_stringtobytes(attrname)`.
class AttrName {
public:
    // A name with a NUL gets the no-attribute message for `obj`.
    AttrName(py::handle obj, py::handle attrname);
    // For callers that report such a name themselves.
    explicit AttrName(py::handle attrname);
    // TypeError unless the spelling is bytes or bytearray. A bytearray is
    // held as a bytes copy, so the pointer stays valid whatever Python code
    // runs before the engine call.
    const char *c_str() const;
    bool has_nul() const;

private:
    py::object bytes_;
};

// The engine handle of a model handle object; `holder` keeps that object
// alive across the engine call.
struct ModelRef {
    py::object holder;
    TNXmodel *ptr;
    // The pointer taken anew from `holder`, for a call whose index or value
    // conversion ran Python code after `ptr` was taken: that code may have
    // disposed of the model.
    TNXmodel *again() const;
};
ModelRef engine_model(py::handle cmodel);
// `obj._cmodel` read anew, as before every engine call.
ModelRef model_of(py::handle obj);
// The name for an engine call on behalf of `obj`; a name with a NUL in it is
// one the engine cannot know, so it gets the no-attribute message instead of
// reaching the engine cut short.
const char *engine_name(const AttrName &name, py::handle obj, py::handle attrname);

// Integer rule: any int, or any object with an integer conversion.
int to_c_int(py::handle value);
// An int attribute's value in a list write: an integer, or a float that is a
// whole number.
int int_value(py::handle value, py::handle attrname);
double to_c_double(py::handle value);
// Character-write rule of list writes: one character of at most U+00FF.
char char_value(py::handle value);
// String-write rule: `_stringtobytes(value)` as bytes without a NUL.
py::object engine_string(py::handle value, py::handle stringtobytes);

// Character-read and string-read rules. The engine's string is copied at
// once (`engine_bytes`, null for a NULL pointer), before any Python code can
// change or free it; `user_string_of` turns the copy into the user's str.
py::object user_char(char c);
py::object engine_bytes(const char *s);
py::object user_string_of(py::handle bytes, py::handle bytestostring);
py::object user_string(const char *s, py::handle bytestostring);

// The bounds that the double rules compare with, read from TNX per call.
double tnx_double(const char *member);

// Messages. All raise.
[[noreturn]] void raise_attribute_error(py::handle message);
[[noreturn]] void raise_no_attribute(py::handle obj, py::handle attrname);
[[noreturn]] void raise_in_progress(py::handle attrname);
[[noreturn]] void raise_takes(py::handle attrname, const char *kind);
[[noreturn]] void raise_unknown_type(py::handle attrname, py::handle code);
[[noreturn]] void raise_model_char(py::handle attrname);
// AttributeError(_geterrormsg(obj)) after a failed engine call.
[[noreturn]] void raise_engine_failure(py::handle obj);

// Element-state errors for an index of -1 or below.
void check_element_state(py::handle obj, py::handle cindex);
// "'tarnexpy.<_typename>' ..." pieces joined by str concatenation.
py::object join(std::initializer_list<py::handle> parts);

}  // namespace propaccess

#endif  // PROPACCESS_ATTR_RULES_H
