// The fast search's shared parts: the codeword-independent quantities of a
// vector, the fast scores, and the rounding bounds that decide which
// codewords must be scored exactly (fast_search_bounds.cpp). The search
// itself is in fast_search.cpp.
#pragma once

#include "codec_internal.h"

namespace celpkit::fast_search {

constexpr double kUnit = 0x1p-53;  // unit roundoff of double

// gamma(n) = n u / (1 - n u): the relative error bound of n roundings.
constexpr double gamma(int n) { return n * kUnit / (1.0 - n * kUnit); }

// The shapes stored position by position, so that the per-shape work runs
// over all shapes at a time; and the largest magnitudes per position.
struct ShapeTable {
    double byPosition[kVectorSize][kShapeCount];
    double maxMagnitude[kVectorSize];
};
const ShapeTable& shapeTable();

// Everything a vector's search needs that does not depend on the codeword.
struct SearchSetup {
    double gain;                       // excitation gain G
    double weightedInput[kVectorSize]; // v[0..4], exactly as weightedError forms it
    double target[kVectorSize];        // t = v - u0 (computed)
    double impulse[kVectorSize];       // zero-state impulse response of synthesis + weighting
    // Rounding bounds (searchBounds).
    double fastBound;                  // K: |F - D| for every codeword
    double exactBound;                 // R: |D_exact - D| for every codeword
};

// The responses behind the setup, as computed: the zero-input response of
// the synthesis filter (y0) and of synthesis and weighting (u0), and the
// zero-state impulse responses of synthesis (hy) and of both (hu).
struct SearchResponses {
    double y0[kVectorSize];
    double y0HistoryMagnitude[kVectorSize];  // sum of |a_i y[k - i]| over y0's history terms (for the bounds)
    double u0[kVectorSize];
    double hy[kVectorSize];
    double hu[kVectorSize];
};

// The fast scores of all codewords.
struct FastScores {
    double score[kGainCount][kShapeCount];  // five times the squared error of cw = 8 s + g
    double lowest[kShapeCount];             // lowest score of each shape
    double best;                            // lowest score of all
    double sum;                             // sum of all scores: not finite if any score is not
    double targetEnergy;                    // |t^|^2
    double maxEnergy;                       // largest |w^|^2
};

// Sets setup.fastBound (K) and setup.exactBound (R) from the state the
// responses were computed on (fast_search_bounds.cpp).
void searchBounds(const CodecState& state, const SearchResponses& responses, SearchSetup& setup);

// The score at or below which a codeword may still be the exhaustive
// search's choice or tie with it; +infinity when the bounds cannot be
// trusted (non-finite values, or errors so small that underflow would void
// them), which sends every codeword to exact scoring. trustBounds tells which.
double candidateThreshold(const SearchSetup& setup, const FastScores& scores, bool& trustBounds);

// The largest excitation gain magnitude, max |g| over the gain codebook.
inline double largestGain() { return codecTables().gainCodebook[kLargestGain]; }

}  // namespace celpkit::fast_search
