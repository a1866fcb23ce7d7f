// The guard that every native entry Python code can reach again takes: the
// functions of the modules, and the functions, slots and methods of the
// stand-ins.
//
// Python 3.12 and later count native re-entry against a limit on C calls
// sized for CPython's own frames, not against the recursion limit, and a
// thread with a small stack runs out of it long before either limit on any
// version: endless re-entry (an operand's __float__ that reaches the same
// operator again) would overflow the stack instead of raising. The guard
// measures the stack itself too.
#ifndef TNX_STACK_GUARD_H
#define TNX_STACK_GUARD_H

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tnx {

// False, with RecursionError set, when the calling thread's stack is nearly
// used up or Python's recursion limit is reached; otherwise the call counts
// as a level of recursion until leave_native_entry().
bool enter_native_entry();
inline void leave_native_entry() { Py_LeaveRecursiveCall(); }

// Holds the guard for one native entry: test it once, and on false return
// the entry's error value (the exception is set).
class NativeEntry {
public:
    NativeEntry() : entered_(enter_native_entry()) {}
    ~NativeEntry() {
        if (entered_) leave_native_entry();
    }
    NativeEntry(const NativeEntry &) = delete;
    NativeEntry &operator=(const NativeEntry &) = delete;
    explicit operator bool() const { return entered_; }

private:
    bool entered_;
};

// The guard of a pybind11 function: py::call_guard<tnx::EntryCallGuard>().
// pybind11 takes it after loading the arguments, so it guards the whole call
// only where loading them runs no Python code (handles, py::args).
class EntryCallGuard {
public:
    EntryCallGuard() {
        if (!enter_native_entry()) throw pybind11::error_already_set();
    }
    ~EntryCallGuard() { leave_native_entry(); }
    EntryCallGuard(const EntryCallGuard &) = delete;
    EntryCallGuard &operator=(const EntryCallGuard &) = delete;
};

}  // namespace tnx

#endif  // TNX_STACK_GUARD_H
