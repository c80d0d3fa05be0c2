// Floating-point kernels for fp_guard_test.cpp, kept in a translation unit of
// their own so that the compiler sees nothing of their inputs: what they
// return is decided by the flags this file is compiled with, which are the
// flags of every other target of the project.
#include <cstddef>

namespace fpguard {

// s = c, then s = s + a[i] * b[i] for i ascending: every product rounded
// before it is added.
double productSum(double c, const double* a, const double* b, size_t n) {
    double s = c;
    for (size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

// s = 0, then s = s + x[i] for i ascending.
double sequentialSum(const double* x, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s = s + x[i];
    return s;
}

}  // namespace fpguard
