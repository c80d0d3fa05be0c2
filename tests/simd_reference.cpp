// Plain scalar forms of the vector kernels, for tests/simd_kernels_test.cpp.
// This file is compiled without any vectorisation (tests/CMakeLists.txt),
// one value at a time, in the order the codec defines.
#include "simd_reference.h"

#include <cmath>

#include "lpc_analysis.h"

namespace simdreference {

// Positions count from 1, so ws must hold at least last + hi values. With first 1, last 2 and lag
// 3 the sum is ws[3] * ws[0] + ws[4] * ws[1]. An empty window gives 0.0 for each lag.
void lagSums(const double* ws, int first, int last, int lo, int hi, double* sums) {
    for (int k = lo; k <= hi; ++k) {
        double s = 0.0;
        for (int j = first; j <= last; ++j) s = ws[j + k - 1] * ws[j - 1] + s;
        sums[k - lo] = s;
    }
}

// Runs the codec's scalar template, giving the test a second result to hold against the
// hand-written loop above.
void lagSumsTemplate(const double* ws, int first, int last, int lo, int hi, double* sums) {
    celpkit::lagSumsScalar<double>(ws, first, last, lo, hi, sums);
}

// Refills the cache on every call without looking at cache.valid, so earlier contents cannot
// affect the result.
void scoreAllCodewords(const double* h, const double* tv, double gain, celpkit::FastSearchCache& cache,
                       celpkit::FastScores& out) {
    using namespace celpkit;
    const CodecTables& t = codecTables();
    const ShapeTable& shapes = shapeTable();
    constexpr int kShapes = kSearchShapes;
    constexpr int kParts = fast_search::kScoreParts;
    for (int s = 0; s < kShapes; ++s) {
        double energy = 0.0;
        for (int n = 0; n < kVectorSize; ++n) {
            double w = h[n] * shapes.byPosition[0][s];
            // Convolution cut off at the vector's length: position 2 is h[2] * c0 + h[1] * c1 +
            // h[0] * c2, added in that order because another order could round differently.
            for (int m = 1; m <= n; ++m) w = w + h[n - m] * shapes.byPosition[m][s];
            cache.filteredShapes[n][s] = w;
            energy = n == 0 ? w * w : energy + w * w;
        }
        cache.shapeEnergy[s] = energy;
    }
    // The largest energy: part q over the shapes q, q + 8, ..., then the parts.
    double maxParts[kParts];
    for (int q = 0; q < kParts; ++q) {
        maxParts[q] = cache.shapeEnergy[q];
        for (int s = q + kParts; s < kShapes; s += kParts)
            maxParts[q] = cache.shapeEnergy[s] > maxParts[q] ? cache.shapeEnergy[s] : maxParts[q];
    }
    double maxEnergy = maxParts[0];
    for (int q = 1; q < kParts; ++q) maxEnergy = maxParts[q] > maxEnergy ? maxParts[q] : maxEnergy;
    cache.maxShapeEnergy = maxEnergy;
    for (int n = 0; n < kVectorSize; ++n) cache.impulse[n] = h[n];
    cache.valid = 1;

    double targetEnergy = tv[0] * tv[0];
    for (int n = 1; n < kVectorSize; ++n) targetEnergy = targetEnergy + tv[n] * tv[n];
    double magnitudes[kShapes];
    for (int s = 0; s < kShapes; ++s) {
        double corr = tv[0] * cache.filteredShapes[0][s];
        for (int n = 1; n < kVectorSize; ++n) corr = corr + tv[n] * cache.filteredShapes[n][s];
        out.corr[s] = corr;
        const double energy = cache.shapeEnergy[s];
        const double magnitude = std::fabs(corr);
        double lowest = std::numeric_limits<double>::infinity();
        // Half the gains suffice when the others are their negatives, as the absolute values pick
        // the better sign. With target energy 10, scaled gain 2, correlation -3 and shape energy
        // 1, the score is 10 - 12 + 4 = 2, which belongs to gain -2; gain 2 would give 26.
        for (int g = 0; g < kSearchGains / 2; ++g) {
            const double scaled = gain * t.gainCodebook[g];
            const double x = std::fabs(2.0 * scaled) * magnitude;
            const double y = (scaled * scaled) * energy;
            const double low = (targetEnergy - x) + y;
            lowest = low < lowest ? low : lowest;
        }
        out.lowest[s] = lowest;
        magnitudes[s] = magnitude;
    }
    double lowParts[kParts], sumParts[kParts];
    for (int q = 0; q < kParts; ++q) {
        lowParts[q] = out.lowest[q];
        sumParts[q] = 0.0;
        // Each part takes every kParts-th shape, which fixes the order of additions and so the
        // rounding.
        for (int s = q; s < kShapes; s += kParts) {
            if (s > q) lowParts[q] = out.lowest[s] < lowParts[q] ? out.lowest[s] : lowParts[q];
            sumParts[q] = sumParts[q] + magnitudes[s];
        }
    }
    double best = lowParts[0];
    for (int q = 1; q < kParts; ++q) best = lowParts[q] < best ? lowParts[q] : best;
    out.best = best;
    // This pairing is part of the bit-exact result. It names parts 0 to 7, so kScoreParts has to
    // be 8.
    out.corrMagnitude = ((sumParts[0] + sumParts[1]) + (sumParts[2] + sumParts[3])) +
              ((sumParts[4] + sumParts[5]) + (sumParts[6] + sumParts[7]));
    out.targetEnergy = targetEnergy;
    out.maxEnergy = maxEnergy;
}

}  // namespace simdreference
