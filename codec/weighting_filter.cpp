// Perceptual weighting filter A(z/0.9) / A(z/0.6), adapted from the past
// input, and the weighted RMS error between an input and a decoded vector.
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "codec_internal.h"
#include "extended_precision.h"
#include "lpc_analysis.h"
#include "simd_kernels.h"
#include "batch_scorer.h"

namespace celpkit {

namespace {

// The weighting analysis in integers. The scorer's and the encoder's input is
// a 16-bit sample over 8 and the window's weights are 15-bit integers over
// 32768, so every windowed sample is an integer W below 2^30 in magnitude
// times 2^-18, every product of two of them an integer below 2^60 times
// 2^-36, and every partial sum of a lag an integer times 2^-36. Such a sum is
// formed exactly in 64-bit integers, and the extended-precision sum is exact
// too as long as every partial sum fits its 64-bit significand: then both are
// the same value. The sum over the positions of one lag sum of |W_j W_j+k| is
// at most the sum of all W_i^2 (2|ab| <= a^2 + b^2, each position once on
// either side), so a window whose sum of squares is below 2^62 has all
// partial sums below 2^63 and takes the integer path; any other window (loud
// input near full scale, input that is not of that form) takes the
// extended-precision sums.
constexpr double kWindowedUnit = 262144.0;  // 2^18: W = ws * 2^18
constexpr double kIntegerLimit = 2147483648.0;  // 2^31
constexpr double kEnergyLimit = 4611686018427387904.0;  // 2^62

// W[i] = ws[i] * 2^18 for the n (a multiple of 4) windowed samples; true
// when every one is an integer below 2^31 in magnitude and their sum of
// squares is below 2^62. The guard's sum of squares is formed in four
// partial sums: its rounding error (at most 60 * 2^-53 relative, in any
// order) is far inside the margin between 2^62 and 2^63. Written without
// branches, so that it runs in vector lanes.
__attribute__((always_inline)) inline bool integerWindowBody(const double* ws, int n, int32_t* W) {
    double energy[4] = {0.0, 0.0, 0.0, 0.0};
    int32_t bad[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; i += 4)
        for (int q = 0; q < 4; ++q) {
            const double scaled = ws[i + q] * kWindowedUnit;  // exact: a power of two
            const bool inRange = std::fabs(scaled) < kIntegerLimit;  // false for a NaN
            const double value = inRange ? scaled : 0.0;
            const int32_t w = static_cast<int32_t>(value);
            W[i + q] = w;
            bad[q] |= static_cast<int32_t>(!inRange) | static_cast<int32_t>(static_cast<double>(w) != value);
            energy[q] = value * value + energy[q];
        }
    return (bad[0] | bad[1] | bad[2] | bad[3]) == 0 && (energy[0] + energy[1]) + (energy[2] + energy[3]) < kEnergyLimit;
}

// S * 2^-36 in Acc, exactly: S = high * 2^32 + low with both parts exact
// doubles, and their sum fits the 64-bit significand.
template <typename Acc>
Acc integerSum(int64_t S) {
    const int64_t high = S >> 32;  // floor(S / 2^32)
    const int64_t low = S - high * 4294967296;  // 0 .. 2^32 - 1
    return Acc(static_cast<double>(high) * 0.0625) + Acc(static_cast<double>(low) * 0x1p-36);
}

// S[k] = the sum over positions first..last of W[j + k - 1] * W[j - 1] for
// the lags k = 0..11, in 64-bit integers (exact, so in any order); W holds
// one padding value past the window for lag 11.
constexpr int kIntegerLags = 12;

__attribute__((always_inline)) inline void integerLagSumsBody(const int32_t* W, int first, int last,
                                                              int64_t* S) {
    int64_t acc[kIntegerLags] = {};
    for (int j = first; j <= last; ++j) {
        const int64_t x = W[j - 1];
        for (int k = 0; k < kIntegerLags; ++k) acc[k] += static_cast<int64_t>(W[j - 1 + k]) * x;
    }
    for (int k = 0; k < kIntegerLags; ++k) S[k] = acc[k];
}

bool integerWindowPlain(const double* ws, int n, int32_t* W) { return integerWindowBody(ws, n, W); }

void integerLagSumsPlain(const int32_t* W, int first, int last, int64_t* S) {
    integerLagSumsBody(W, first, last, S);
}

#if CELPKIT_X86_KERNELS
// integerWindowBody in lanes of four: lane q holds positions i + q, as the
// body's partial sums do.
__attribute__((target("avx2"))) bool integerWindowAvx2(const double* ws, int n, int32_t* W) {
    const __m256d unit = _mm256_set1_pd(kWindowedUnit);
    const __m256d limit = _mm256_set1_pd(kIntegerLimit);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    __m256d energy = _mm256_setzero_pd();
    __m256d bad = _mm256_setzero_pd();
    for (int i = 0; i < n; i += 4) {
        const __m256d scaled = _mm256_mul_pd(_mm256_loadu_pd(ws + i), unit);
        const __m256d inRange = _mm256_cmp_pd(_mm256_and_pd(scaled, magnitude), limit, _CMP_LT_OQ);
        const __m256d value = _mm256_and_pd(scaled, inRange);
        const __m128i w = _mm256_cvttpd_epi32(value);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(W + i), w);
        const __m256d differs = _mm256_cmp_pd(_mm256_cvtepi32_pd(w), value, _CMP_NEQ_UQ);
        const __m256d outOfRange = _mm256_cmp_pd(_mm256_and_pd(scaled, magnitude), limit, _CMP_NLT_UQ);
        bad = _mm256_or_pd(bad, _mm256_or_pd(differs, outOfRange));
        energy = _mm256_add_pd(_mm256_mul_pd(value, value), energy);
    }
    double e[4];
    _mm256_storeu_pd(e, energy);
    return _mm256_movemask_pd(bad) == 0 && (e[0] + e[1]) + (e[2] + e[3]) < kEnergyLimit;
}

// integerLagSumsBody with the twelve lags in three vectors of four 64-bit
// sums (the products of the sign-extended 32-bit values are exact).
__attribute__((target("avx2"))) void integerLagSumsAvx2(const int32_t* W, int first, int last, int64_t* S) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256(), acc2 = _mm256_setzero_si256();
    for (int j = first; j <= last; ++j) {
        const int32_t* y = W + j - 1;
        const __m256i x = _mm256_set1_epi64x(y[0]);
        const __m256i y0 = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
        const __m256i y1 = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 4)));
        const __m256i y2 = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 8)));
        acc0 = _mm256_add_epi64(acc0, _mm256_mul_epi32(y0, x));
        acc1 = _mm256_add_epi64(acc1, _mm256_mul_epi32(y1, x));
        acc2 = _mm256_add_epi64(acc2, _mm256_mul_epi32(y2, x));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S), acc0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S + 4), acc1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S + 8), acc2);
}
#endif

bool integerWindow(const double* ws, int n, int32_t* W) {
#if CELPKIT_X86_KERNELS
    static const bool avx2 = preferredKernelForm() == KernelForm::Avx2;
    if (avx2) return integerWindowAvx2(ws, n, W);
#endif
    return integerWindowPlain(ws, n, W);
}

void integerLagSums(const int32_t* W, int first, int last, int64_t* S) {
#if CELPKIT_X86_KERNELS
    static const bool avx2 = preferredKernelForm() == KernelForm::Avx2;
    if (avx2) return integerLagSumsAvx2(W, first, last, S);
#endif
    integerLagSumsPlain(W, first, last, S);
}

// hybridWindowLags in Acc for lags lo..hi, the sums from the integers when
// `exact` (S holds them: S[k] and S[kIntegerLags + k], the recursive and the
// direct part), else from the windowed samples.
void weightingLags(const double* ws, const int64_t* S, bool exact, int lo, int hi, double decay, double* rrec,
                   double* r) {
    using Acc = WeightingAccumulator;
    if (!exact) {
        hybridWindowLags<Acc>(ws, kWeightingWindow.nonRecursive, kWeightingWindow.recursive, lo, hi, decay, rrec, r);
        return;
    }
    for (int k = lo; k <= hi; ++k) rrec[k] = static_cast<double>(Acc(rrec[k]) * Acc(decay) + integerSum<Acc>(S[k]));
    for (int k = lo; k <= hi; ++k)
        r[k] = static_cast<double>(Acc(rrec[k]) + integerSum<Acc>(S[kIntegerLags + k]));
}

// The window, the integer form where it holds and, in it, both parts' sums.
bool windowAndSums(const double* x, const double* window, double* ws, int64_t* S) {
    constexpr int nn = kWeightingWindow.nonRecursive;
    constexpr int nu = kWeightingWindow.recursive;
    windowHistory(x, window, kWeightingWindow.length(), ws);
    int32_t W[kWeightingWindow.length() + 1];
    W[kWeightingWindow.length()] = 0;
    if (!integerWindow(ws, kWeightingWindow.length(), W)) return false;
    integerLagSums(W, nn + 1, nn + nu, S);
    integerLagSums(W, 1, nn, S + kIntegerLags);
    return true;
}

void weightingCoefficients(WeightingState& w, WeightingScratch& scratch) {
    if (scratch.corr[kWeightingOrder] == 0.0) {
        scratch.analysisStatus = kStatusSkipped;
        return;
    }
    for (double& c : scratch.lpc) c = 0.0;
    levinsonDurbin(scratch.corr, kWeightingOrder, scratch.lpc, scratch.reflection, scratch.analysisStatus);
    if (scratch.analysisStatus != kStatusOk) return;
    for (int i = 1; i <= kWeightingOrder; ++i) {
        w.zeroCoeffs[i] = w.zeroFactors[i - 1] * scratch.lpc[i];
        w.poleCoeffs[i] = w.poleFactors[i - 1] * scratch.lpc[i];
    }
}

}  // namespace

void weightingWindowAnalysis(const double* x, const double* window, double decay, double* ws, double* rrec,
                             double* r) {
    int64_t S[2 * kIntegerLags];
    const bool exact = windowAndSums(x, window, ws, S);
    weightingLags(ws, S, exact, 0, kWeightingOrder, decay, rrec, r);
    r[0] = codecTables().whiteNoiseCorrection * r[0];
}

void weightingLagsOfLane(const double ws[kWeightingWindow.length()], const int64_t S[2 * kIntegerLags], bool exact,
                         double decay, double rrec[kWeightingOrder + 1], double r[kWeightingOrder + 1]) {
    weightingLags(ws, S, exact, 0, kWeightingOrder, decay, rrec, r);
    r[0] = codecTables().whiteNoiseCorrection * r[0];
}

// Adapts the weighting filter from the 60 input samples before the current
// vector. The autocorrelation sums are formed in extended precision (64-bit
// significand, extended_precision.h), or in integers where that is the same
// (weightingWindowAnalysis), and each stored value is rounded to double once.
void adaptWeightingFilter(WeightingState& w) {
    WeightingScratch scratch;
    weightingWindowAnalysis(inputOrigin(w), w.window, w.recursiveDecay, scratch.windowed, w.recursiveCorr,
                            scratch.corr);
    weightingCoefficients(w, scratch);
}

void weightedError(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                   const double decoded[kVectorSize], double& error) {
    weightedErrorStep(state, vectorCounter, input, decoded, error, true);
}

void weightedErrorStep(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                       const double decoded[kVectorSize], double& error, bool adapt) {
    WeightingState& w = state.weighting;
    double* s = inputOrigin(w);            // s[-60..4]
    double* d = decodedOrigin(w);          // d[-10..4]
    double* u = weightedDecodedOrigin(w);  // u[-10..4]
    double* v = weightedInputOrigin(w);    // v[-10..4]
    for (int k = 0; k < kVectorSize; ++k) {
        s[k] = input[k];
        d[k] = decoded[k];
    }
    if (adapt && adaptationPhase(vectorCounter) == 2) adaptWeightingFilter(w);
    weightVector(w, s, v);
    weightVector(w, d, u);
    error = weightedRms(u, v);

    ageWeightingHistories(w);
}

}  // namespace celpkit
