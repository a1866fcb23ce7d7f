// Value rules and buffers of the attribute calls that need no interpreter.
#ifndef PROPACCESS_ATTR_KERNELS_H
#define PROPACCESS_ATTR_KERNELS_H

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace propaccess {

// An engine double as the user sees it: the undefined marker is kept even
// though it lies beyond the infinity bound.
inline double user_double(double d, double infinity, double undefined) {
    if (d == undefined) return d;
    if (d >= infinity) return HUGE_VAL;
    if (d <= -infinity) return -HUGE_VAL;
    return d;
}

// A user double as the engine takes it: only the infinities are mapped.
inline double engine_double(double d, double infinity) {
    if (d == HUGE_VAL) return infinity;
    if (d == -HUGE_VAL) return -infinity;
    return d;
}

inline bool fits_int(long long v) { return v >= INT_MIN && v <= INT_MAX; }

enum class IntFromDouble { ok, not_integral, out_of_range };

// A double written to an int attribute must be a whole number.
inline IntFromDouble int_from_double(double d, int *out) {
    if (!std::isfinite(d) || d != std::trunc(d)) return IntFromDouble::not_integral;
    if (d < INT_MIN || d > INT_MAX) return IntFromDouble::out_of_range;
    *out = static_cast<int>(d);
    return IntFromDouble::ok;
}

// A native buffer owned by one engine call. It never hands out a null
// pointer, so a zero-length call passes valid buffers to the engine. Pointer
// buffers start zeroed; numbers are all written before they are read.
template <typename T>
class CBuffer {
public:
    explicit CBuffer(std::size_t n) : data_(allocate(n)), size_(n) {}
    ~CBuffer() { std::free(data_); }
    CBuffer(const CBuffer &) = delete;
    CBuffer &operator=(const CBuffer &) = delete;

    T *data() { return data_; }
    std::size_t size() const { return size_; }
    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }

private:
    static T *allocate(std::size_t n) {
        if (n == 0) n = 1;
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void *p = std::is_pointer_v<T> ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T *>(p);
    }

    T *data_;
    std::size_t size_;
};

}  // namespace propaccess

#endif  // PROPACCESS_ATTR_KERNELS_H
