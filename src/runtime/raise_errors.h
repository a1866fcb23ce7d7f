// Raising the package's TarnexError and chaining exceptions the way Python
// chains an exception raised while another is being handled.
#ifndef TNX_RAISE_ERRORS_H
#define TNX_RAISE_ERRORS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tnx {

// Raises exc_type(*args): the exception object is made first, so its class
// may be any callable that returns an exception instance. Always throws
// error_already_set.
[[noreturn]] void raise_new(pybind11::handle exc_type,
                            std::initializer_list<pybind11::handle> args);

// Raises TarnexError(errnum, message), the class being looked up by name in
// the module namespace when this runs. Always throws error_already_set.
[[noreturn]] void throw_tarnex_error(long errnum, const char *message);
[[noreturn]] void throw_tarnex_error(pybind11::handle errnum, pybind11::handle message);

// Gives the exception currently set `context` (an exception object) as its
// __context__, as a raise inside an except block does. No exception set or
// a null context: nothing happens.
void chain_context(PyObject *context);

// Sets the exception held by `caught` as the context of the one that
// `raise_next` sets (or throws as error_already_set), then throws the latter:
//   catch (py::error_already_set &e) { raise_in_context(e, [] { tnx::raise(...); }); }
template <typename F>
[[noreturn]] void raise_in_context(pybind11::error_already_set &caught, F &&raise_next) {
    pybind11::object context = caught.value();
    try {
        raise_next();
    } catch (pybind11::error_already_set &next) {
        next.restore();
    }
    chain_context(context.ptr());
    throw pybind11::error_already_set();
}

}  // namespace tnx

#endif  // TNX_RAISE_ERRORS_H
