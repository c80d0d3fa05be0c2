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
// the synthesis filter (y0) and of synthesis and weighting (u0). The
// zero-state impulse responses of synthesis (hy) and of both (hu) are in the
// cache's FastSearchImpulse.
struct SearchResponses {
    double y0[kVectorSize];
    double y0HistorySum[kVectorSize];  // sum of a_i y[k - i] over y0's history terms (i > k)
    double u0[kVectorSize];
};

// The fast scores of all codewords, kept as what forms them: the score of
// codeword cw = 8 s + g is fastScore(scores, cache, gain, cw), the same
// operations the kernel performs for it. With x = (2 (G g)^) c the score is
// (T - x) + y for the gains 0..3 and (T + x) + y for their negatives 4..7.
// Rounding is monotonic and symmetric in sign, so the lower of the two is
// (T - |x|) + y with |x| = |2 (G g)^| |c|: a shape's lowest score is the
// lowest of (T - |2 (G g)^| |c|) + y over gains 0..3 (bit for bit, whenever
// no value is infinite or not a number).
// The reductions over the shapes run in kScoreParts partial results, shape s
// going to part s % kScoreParts in ascending order, which the kernel forms
// side by side; their definition:
//   lowest[s]      min over gains 0..3 of (T - |2 (G g)^| |c|) + y
//                  (x < m ? x : m, from +inf)
//   best           part q: lowest[q], then lowest[s] < part ? lowest[s] : part;
//                  the parts then combined in ascending q the same way
//   corrMagnitude  part q: 0 + |c_q| + |c_{q+8}| + ...; then
//                  ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7))
constexpr int kScoreParts = 8;
struct FastScores {
    double corr[kShapeCount];               // c = <t^, w^> of each shape
    double lowest[kShapeCount];             // lowest score of each shape
    double best;                            // lowest score of all
    double corrMagnitude;                   // sum of |c|: at least the largest |c|, not finite if any c is not
    double targetEnergy;                    // T = |t^|^2
    double maxEnergy;                       // largest |w^|^2
};

// The fast score of one codeword: five times its squared error as the fast
// search estimates it, P = (|t|^2 -+ 2 (G g) <t, w>) + (G g)^2 |w|^2, by the
// operations of the scoring kernel. Gains 4..7 are the exact negatives of
// gains 0..3, so they use the same (G g)^ with the sign of the product
// turned: T - (-x) is T + x.
inline double fastScore(const FastScores& scores, const FastSearchCache& cache, double gain, int32_t codeword) {
    const int32_t s = codeword / kGainCount, g = codeword % kGainCount;
    const double scaled = gain * codecTables().gainCodebook[g % (kGainCount / 2)];
    const double x = (2.0 * scaled) * scores.corr[s];
    const double y = (scaled * scaled) * cache.shapeEnergy[s];
    return g < kGainCount / 2 ? (scores.targetEnergy - x) + y : (scores.targetEnergy + x) + y;
}

// The zero-state impulse responses hy and hu, which depend on the first four
// coefficients of the synthesis filter (a) and of the weighting filter's
// numerator (zc) and denominator (pc) alone, their rounding bounds, and the
// codeword-independent sums of the bounds (fast_search_bounds.cpp).
void impulseResponses(const double* a, const double* zc, const double* pc, FastSearchImpulse& out);
// Whether `cached` was formed from these coefficients (bit for bit).
bool sameImpulseKey(const FastSearchImpulse& cached, const double* a, const double* zc, const double* pc);

// Independent work that a search runs a piece of between its parts and
// within the longer ones (the parts that take a side): run(context) each
// time, some 23 times a vector.
struct SearchSide {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
};
inline void runPiece(const SearchSide* side) {
    if (side != nullptr) side->run(side->context);
}

// Sets setup.fastBound (K) and setup.exactBound (R) from the state the
// responses were computed on, with `impulse` formed from its coefficients
// (fast_search_bounds.cpp).
void searchBounds(const CodecState& state, const SearchResponses& responses, const FastSearchImpulse& impulse,
                  SearchSetup& setup, const SearchSide* side = nullptr);

// The score at or below which a codeword may still be the exhaustive
// search's choice or tie with it; +infinity when the bounds cannot be
// trusted (non-finite values, or errors so small that underflow would void
// them), which sends every codeword to exact scoring. trustBounds tells which.
double candidateThreshold(const SearchSetup& setup, const FastScores& scores, bool& trustBounds);

// The search of one vector in the parts it runs in (fast_search.cpp), for a
// search that is cut into parts (stream_group_encoder.cpp); run in this order on
// the state after the vector's adaptations, they give exactly what
// searchAdaptedVector gives.
//   prepareWeightedInput  G and the weighted input v
//   historySumsFirst/Rest y0's history sums, lags 1..kHistorySplit - 1 and the rest
//   prepareResponses      y0, u0, t and the impulse responses (in the cache)
//   searchBounds          K and R
//   scoring               scoreAllCodewords (simd_kernels.h)
//   candidateThreshold, scanCandidates, exactTrialError where there are several
//   commit                commitExcitation, the synthesis with limiting, commitHistories
constexpr int kHistorySplit = 28;
void prepareWeightedInput(const CodecState& state, const double input[kVectorSize], SearchSetup& out);
void historySumsFirst(const CodecState& state, SearchResponses& r, const SearchSide* side = nullptr);
void historySumsRest(const CodecState& state, SearchResponses& r);
void prepareResponses(const CodecState& state, FastSearchCache& cache, SearchResponses& r, SearchSetup& out,
                      const SearchSide* side = nullptr);
// Appends to candidate[candidates..] the codewords of shapes firstShape ..
// endShape - 1 whose fast score is at most the threshold; returns the count.
int scanCandidates(const FastScores& scores, const FastSearchCache& cache, double gain, double threshold,
                   int firstShape, int endShape, Codeword* candidate, int candidates);
double exactTrialError(const CodecState& state, const SearchSetup& setup, Codeword cw);
// The exhaustive search's choice among the candidates (ascending): the only
// one, or the one of lowest exactTrialError, the later one on a tie.
Codeword chooseCandidate(const CodecState& state, const SearchSetup& setup, const Codeword* candidate,
                         int candidates);
void commitVector(CodecState& state, const SearchSetup& setup, const double input[kVectorSize], Codeword cw,
                  const SearchSide* side = nullptr);
// The excitation e of the chosen codeword and its log-gain (stored).
void commitExcitation(CodecState& state, const SearchSetup& setup, Codeword cw, double e[kVectorSize]);
// After the synthesis: the weighting histories and every history's move.
void commitHistories(CodecState& state, const SearchSetup& setup, const double input[kVectorSize],
                     const SearchSide* side = nullptr);
// commitHistories in its three steps: storeCommitted (the vector's input,
// decoded and weighted input samples into their histories), the weighting of
// the decoded samples (weightVector on d into u), moveHistories.
void storeCommitted(CodecState& state, const SearchSetup& setup, const double input[kVectorSize]);
void moveHistories(CodecState& state);
// encodeVectorFast after adaptForVector; with `side`, its pieces between the
// parts.
void searchAdaptedVector(CodecState& state, FastSearchCache& cache, const double input[kVectorSize],
                         Codeword& codeword, const SearchSide* side = nullptr);

// The largest excitation gain magnitude, max |g| over the gain codebook.
inline double largestGain() { return codecTables().gainCodebook[kLargestGain]; }

}  // namespace celpkit::fast_search
