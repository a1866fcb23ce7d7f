// Turning a C++ exception into a set Python exception at the boundary
// between native code and the interpreter.
#ifndef TNX_CXX_ERRORS_H
#define TNX_CXX_ERRORS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <new>

namespace tnx {

// Call only from inside a catch block: sets the Python exception that stands
// for the exception being handled.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (pybind11::error_already_set &e) {
        e.restore();
    } catch (pybind11::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace tnx

#endif  // TNX_CXX_ERRORS_H
