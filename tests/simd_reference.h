// Plain scalar forms of the vector kernels (simd_reference.cpp).
#pragma once

#include <limits>

#include "simd_kernels.h"

namespace simdreference {

// sums[k - lo] = sum over j = first..last, ascending, of ws[j + k - 1] * ws[j - 1].
void lagSums(const double* ws, int first, int last, int lo, int hi, double* sums);
// The codec's own scalar template (lagSumsScalar<double>), built here without
// vectorisation.
void lagSumsTemplate(const double* ws, int first, int last, int lo, int hi, double* sums);
// The fast scores, one shape at a time; fills the cache as the kernel does.
void scoreAllCodewords(const double* h, const double* tv, double gain, celpkit::FastSearchCache& cache,
                       celpkit::FastScores& out);

}  // namespace simdreference
