#include "stack_guard.h"

#if defined(__linux__)
#include <pthread.h>
#if !defined(__GLIBC__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#endif

#include <algorithm>
#include <cstdint>

namespace tnx {
namespace {

#if defined(__linux__)

// Stack kept free below a native entry: room for one round through Python
// code back into a native entry, and for raising RecursionError. A quarter
// of a smaller thread's stack.
constexpr std::uintptr_t kStackReserve = 256 * 1024;

// The calling thread's stack, read once per thread; bottom and floor are 0
// where it is unknown.
struct StackBounds {
    bool read = false;
    std::uintptr_t bottom = 0;
    std::uintptr_t floor = 0;  // the lowest address a native entry may start at
};

#if !defined(__GLIBC__)
bool on_initial_thread() { return syscall(SYS_gettid) == getpid(); }
#endif

StackBounds read_stack_bounds() {
    StackBounds bounds;
    bounds.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void *base = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &base, &size) == 0 && base && size;
    pthread_attr_destroy(&attr);
    if (!known) return bounds;
    std::uintptr_t bottom = reinterpret_cast<std::uintptr_t>(base);
#if !defined(__GLIBC__)
    // glibc reports the initial thread's stack as far as it may grow; other C
    // libraries may report only the part mapped so far (musl does), whose
    // bottom moves down as the stack grows. Its top stays, and the kernel
    // grows it to the soft limit. An unlimited stack has no bottom to
    // measure: CPython's recursion limit is all that guards it.
    if (on_initial_thread()) {
        rlimit limit;
        if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return bounds;
        const std::uintptr_t top = bottom + size;
        if (limit.rlim_cur >= top) return bounds;
        size = static_cast<size_t>(limit.rlim_cur);
        bottom = top - size;
    }
#endif
    bounds.bottom = bottom;
    bounds.floor = bottom + std::min<std::uintptr_t>(kStackReserve, size / 4);
    return bounds;
}

// A stack the thread did not start on (one that a coroutine library switched
// to) is not measured.
bool stack_nearly_used_up() {
    thread_local StackBounds bounds;
    if (!bounds.read) bounds = read_stack_bounds();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= bounds.bottom && here < bounds.floor;
}

#else

// Nothing here reads a thread's stack bounds: CPython's recursion limit is
// all that guards a native entry.
bool stack_nearly_used_up() { return false; }

#endif

}  // namespace

bool enter_native_entry() {
    if (stack_nearly_used_up()) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while calling a Python object");
        return false;
    }
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}

}  // namespace tnx
