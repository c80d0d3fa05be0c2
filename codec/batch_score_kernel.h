// The batch scoring kernel (batch_scorer.h), one source for every build:
// batch_score_kernel_plain.cpp, batch_score_kernel_avx2.cpp and
// batch_score_kernel_avx512.cpp each define CELPKIT_BATCH_NAMESPACE and
// include this file, compiled with their own instruction set. It builds on
// the batch decoder's kernel (batch_kernel.h, included here without its
// entry points): the lane types, the gain step and the synthesis filter's
// adaptation.
//
// Every lane runs the operations of scoreCodeword in their order: the trial
// decode without limiting (decodeVector), the weighting of the input and of
// the trial (weightedError, with the weighting filter's adaptation on phase
// 2), the error of the trial; then the committed decode, which differs from
// the trial only in the samples that limiting changes, and its weighting,
// which is what the weighting state keeps. The committed decode is not run
// again: the trial's samples limited are its samples (the same values, the
// state before the synthesis being the same), and the weighting of the
// committed samples is formed again for every lane when any lane's vector
// was limited (in the other lanes the same operations on the same values
// give the same values).
//
// Nothing in this file may be shared with other translation units (all of
// it is in an unnamed namespace apart from the entry points).
#ifndef CELPKIT_BATCH_NAMESPACE
#error "define CELPKIT_BATCH_NAMESPACE before including batch_score_kernel.h"
#endif

// The decoder's own steps are not used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#define CELPKIT_BATCH_WITHOUT_ENTRY
#include "batch_kernel.h"
#undef CELPKIT_BATCH_WITHOUT_ENTRY
#pragma GCC diagnostic pop

#include "batch_scorer.h"

#if defined(__AVX2__) && !defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace celpkit {
namespace CELPKIT_BATCH_NAMESPACE {
namespace {

typedef uint64_t NW __attribute__((vector_size(CELPKIT_BATCH_WIDTH)));

// The product of two 64-bit lanes that hold sign-extended 32-bit values,
// exact in 64 bits. AVX2 has no 64-bit multiply, but a 32 x 32 -> 64-bit
// one (about 5 % of the AVX2 kernel's rating time); AVX-512's 64-bit
// multiply is as fast as its 32-bit one here.
inline NW productOf32(NW a, NW b) {
#if defined(__AVX2__) && !defined(__AVX512F__) && CELPKIT_BATCH_WIDTH == 32
    return (NW)_mm256_mul_epi32((__m256i)a, (__m256i)b);
#else
    return a * b;
#endif
}

inline M maskOr(M a, M b) {
    M r;
    for (int g = 0; g < G; ++g) r.m[g] = a.m[g] | b.m[g];
    return r;
}

// Pole-zero weighting (weightVector) of x[0..4] into y[0..4] in every lane;
// x and y carry ten past samples each.
inline void weightLanes(const S* zc, const S* pc, const S* x, S* y) {
    for (int n = 0; n < kVectorSize; ++n) {
        V v = x[n];
        for (int i = 1; i <= kWeightingOrder; ++i) v = v + zc[i] * x[n - i];
        for (int i = 1; i <= kWeightingOrder; ++i) v = v - pc[i] * y[n - i];
        y[n] = v;
    }
}

// The windowing and the integer form of weightingWindowAnalysis
// (weighting_filter.cpp) in every lane: ws[i - 1] = x[-i] * w[i - 1]; the
// windowed samples times 2^18 as integers W (W[60] = 0) with the same test
// (every one an integer below 2^31 in magnitude, the four partial sums of
// their squares below 2^62 together), and where it holds the twelve lags'
// integer sums of both parts, exact (so in any order).
constexpr int kIntegerLags = 12;
constexpr int kWindowLength = kWeightingWindow.length();

M integerWindowLanes(const V* ws, NW Wi[kWindowLength + kIntegerLags][G]) {
    constexpr double kWindowedUnit = 262144.0;
    constexpr double kIntegerLimit = 2147483648.0;
    constexpr double kEnergyLimit = 4611686018427387904.0;
    V energy[4];
    for (int q = 0; q < 4; ++q) energy[q] = splat(0.0);
    NI bad[G];
    for (int g = 0; g < G; ++g) bad[g] = NI{};
    for (int i = 0; i < kWindowLength; i += 4)
        for (int q = 0; q < 4; ++q) {
            const V scaled = ws[i + q] * kWindowedUnit;
            const M inRange = absolute(scaled) < kIntegerLimit;
            const V value = select(inRange, scaled, splat(0.0));
            for (int g = 0; g < G; ++g) {
                const NI w = __builtin_convertvector(value.v[g], NI);
                Wi[i + q][g] = (NW)w;
                const NI differs = __builtin_convertvector(w, N) != value.v[g];
                bad[g] = bad[g] | ~inRange.m[g] | differs;
            }
            energy[q] = value * value + energy[q];
        }
    for (int i = kWindowLength; i < kWindowLength + kIntegerLags; ++i)
        for (int g = 0; g < G; ++g) Wi[i][g] = NW{};
    const V total = (energy[0] + energy[1]) + (energy[2] + energy[3]);
    M exact = total < kEnergyLimit;
    for (int g = 0; g < G; ++g) exact.m[g] = exact.m[g] & ~bad[g];
    return exact;
}

// S[k][g] = sum over positions first..last of W[j + k - 1] W[j - 1], lags
// 0..11, in 64-bit integers that wrap around (exact where the window's test
// holds, unused elsewhere).
void integerLagSumsLanes(const NW Wi[][G], int first, int last, NW sums[kIntegerLags][G]) {
    for (int g = 0; g < G; ++g) {
        NW acc[kIntegerLags];
        for (int k = 0; k < kIntegerLags; ++k) acc[k] = NW{};
        for (int j = first; j <= last; ++j) {
            const NW x = Wi[j - 1][g];
            for (int k = 0; k < kIntegerLags; ++k) acc[k] = acc[k] + productOf32(Wi[j - 1 + k][g], x);
        }
        for (int k = 0; k < kIntegerLags; ++k) sums[k][g] = acc[k];
    }
}

// adaptWeightingFilter in the lanes of `mask` from the 60 input samples
// before the current vector.
void adaptWeightingLanes(BatchWeightingLanes& w, M mask) {
    const S* x = w.inputHistory + w.historyBase + kInputPast;
    V ws[kWindowLength];
    for (int i = 1; i <= kWindowLength; ++i) ws[i - 1] = x[-i] * w.window[i - 1];
    NW Wi[kWindowLength + kIntegerLags][G];
    const M exact = integerWindowLanes(ws, Wi);
    constexpr int nn = kWeightingWindow.nonRecursive;
    constexpr int nu = kWeightingWindow.recursive;
    NW sums[2][kIntegerLags][G];
    if (any(exact)) {
        integerLagSumsLanes(Wi, nn + 1, nn + nu, sums[0]);
        integerLagSumsLanes(Wi, 1, nn, sums[1]);
    }
    // The lags in extended precision, lane by lane.
    S corr[kWeightingOrder + 1];
    for (int k = 0; k <= kWeightingOrder; ++k) corr[k] = splat(1.0);
    const S decay = w.recursiveDecay;
    for (int l = 0; l < L; ++l) {
        if (!mask[l]) continue;
        double laneWs[kWindowLength] = {};
        int64_t laneS[2 * kIntegerLags];
        const bool laneExact = exact[l];
        if (laneExact) {
            for (int p = 0; p < 2; ++p)
                for (int k = 0; k < kIntegerLags; ++k)
                    laneS[p * kIntegerLags + k] = static_cast<int64_t>(sums[p][k][l / W][l % W]);
        } else {
            for (int i = 0; i < kWindowLength; ++i) laneWs[i] = ws[i][l];
        }
        double rrec[kWeightingOrder + 1], r[kWeightingOrder + 1];
        for (int k = 0; k <= kWeightingOrder; ++k) rrec[k] = w.recursiveCorr[k][l];
        weightingLagsOfLane(laneWs, laneS, laneExact, decay[l], rrec, r);
        for (int k = 0; k <= kWeightingOrder; ++k) {
            w.recursiveCorr[k][l] = rrec[k];
            corr[k][l] = r[k];
        }
    }
    // weightingCoefficients: the recursion where the highest lag is not zero.
    V r[kWeightingOrder + 1];
    for (int k = 0; k <= kWeightingOrder; ++k) r[k] = corr[k];
    const M run = mask & (r[kWeightingOrder] != 0.0);
    if (!any(run)) return;
    S lpc[kWeightingOrder + 1];
    for (int i = 0; i <= kWeightingOrder; ++i) lpc[i] = splat(0.0);
    const M ok = levinson(r, kWeightingOrder, lpc, nullptr, run);
    for (int i = 1; i <= kWeightingOrder; ++i) {
        w.zeroCoeffs[i] = select(ok, w.zeroFactors[i - 1] * lpc[i], w.zeroCoeffs[i]);
        w.poleCoeffs[i] = select(ok, w.poleFactors[i - 1] * lpc[i], w.poleCoeffs[i]);
    }
}

// The weighting half of scoreVector for one vector in every lane: the input
// in codec scale from the file samples and its RMS level (scoreInput), the
// input and the trial samples into the histories, the weighting filter's
// adaptation in the lanes of `adaptMask` (when `adapt`), the weighting of
// both and the trial's error; then, when limiting changed a vector in any
// lane, the committed samples and their weighting.
void weightAndScore(BatchWeightingLanes& w, const S samples[kVectorSize], const V trial[kVectorSize],
                    const S* committed, M limited, bool adapt, M adaptMask, double levels[L], double errors[L]) {
    const int base = w.historyBase;
    S* s = w.inputHistory + base + kInputPast;
    S* d = w.decodedHistory + base + kWeightingMemory;
    S* u = w.weightedDecoded + base + kWeightingMemory;
    S* v = w.weightedInput + base + kWeightingMemory;
    V level = splat(0.0);
    for (int k = 0; k < kVectorSize; ++k) {
        d[k] = trial[k];
        const V x = V(samples[k]) / kSignalScale;
        s[k] = x;
        level = level + x * x / 5.0;
    }
    for (int l = 0; l < L; ++l) levels[l] = sqrt(level[l]);
    if (adapt) adaptWeightingLanes(w, adaptMask);
    weightLanes(w.zeroCoeffs, w.poleCoeffs, s, v);
    weightLanes(w.zeroCoeffs, w.poleCoeffs, d, u);
    V sum = splat(0.0);
    for (int n = 0; n < kVectorSize; ++n) {
        const V diff = u[n] - v[n];
        sum = sum + diff * diff / 5.0;
    }
    for (int l = 0; l < L; ++l) errors[l] = sqrt(sum[l]);
    if (any(limited)) {
        for (int k = 0; k < kVectorSize; ++k) d[k] = committed[k];
        weightLanes(w.zeroCoeffs, w.poleCoeffs, d, u);
    }
    w.historyBase = base + kVectorSize;
    if (w.historyBase == kBatchSlack) {
        memmove(w.inputHistory, w.inputHistory + kBatchSlack, kInputPast * sizeof(S));
        memmove(w.decodedHistory, w.decodedHistory + kBatchSlack, kWeightingMemory * sizeof(S));
        memmove(w.weightedDecoded, w.weightedDecoded + kBatchSlack, kWeightingMemory * sizeof(S));
        memmove(w.weightedInput, w.weightedInput + kBatchSlack, kWeightingMemory * sizeof(S));
        w.historyBase = 0;
    }
}

// The samples y[0..4] of a trial decode: their values, and the lanes where
// limiting changes one; then limited as the committed decode leaves them.
M limitTrial(S* y, const CodecTables& t, V trial[kVectorSize]) {
    M limited = splat(0.0) != 0.0;
    for (int k = 0; k < kVectorSize; ++k) {
        trial[k] = y[k];
        limited = maskOr(limited, maskOr(trial[k] < t.outputMin, trial[k] > t.outputMax));
    }
    limitVector(y, t);
    return limited;
}

void advanceCounters(BatchScoreLanes& b) {
    for (int l = 0; l < L; ++l)
        b.vectorCounter[l] = static_cast<int32_t>(static_cast<uint32_t>(b.vectorCounter[l]) + 1u);
}

// scoreCodeword in every lane; `phase` holds each lane's counter mod 4.
void scoreStep(BatchScoreLanes& b, const CodecTables& t, const int32_t phase[L], const int32_t codewords[L],
               const S samples[kVectorSize], double levels[L], double errors[L]) {
    BatchCodecLanes& c = b.codec;
    const M gainMask = phaseMask(phase, 1);
    const M synthMask = phaseMask(phase, 2);
    const bool adapt = any(synthMask);

    V e[kVectorSize];
    gainStep(c, t, gainMask, codewords, e);
    if (adapt) updateSynthesisFilter(c, t, synthMask);
    S* y = c.synthHistory + c.synthBase + kSynthesisPast;
    const S* a = c.synthCoeffs;
    for (int k = 0; k < kVectorSize; ++k) {
        V v = e[k];
        for (int i = 1; i <= kSynthesisOrder; ++i) v = v - a[i] * y[k - i];
        y[k] = v;
    }
    V trial[kVectorSize];
    const M limited = limitTrial(y, t, trial);
    // y stays readable after the window moves on (the move copies to the
    // start of the buffer, well before it).
    c.synthBase += kVectorSize;
    if (c.synthBase == kBatchSlack) {
        memmove(c.synthHistory, c.synthHistory + kBatchSlack, kSynthesisPast * sizeof(S));
        c.synthBase = 0;
    }
    weightAndScore(b.weighting, samples, trial, y, limited, adapt, synthMask, levels, errors);
    advanceCounters(b);
}

// What a cycle's synthesis keeps after each vector: its trial samples and the
// lanes where limiting changed one (the samples are left limited).
struct KeepTrial {
    const CodecTables* t;
    V* trial;    // trial[0..19]
    M* limited;  // per vector
    void operator()(int n, S* y) const { limited[n] = limitTrial(y, *t, trial + n * kVectorSize); }
};

// Four scoreStep calls on counters c .. c + 3 with c mod 4 = 0 in every
// lane: the gain chain of the four vectors first (it depends on the
// codewords only), the recursion for the new synthesis filter beside the
// synthesis of vectors 0 and 1 (its analysis reads only samples before
// vector 0), then vectors 2 and 3 by the new filter; the weighting of each
// vector in turn.
void scoreCycle(BatchScoreLanes& b, const CodecTables& t, const int32_t codewords[kCycleVectors][L],
                const S samples[kCycleSamples], double levels[kCycleVectors][L], double errors[kCycleVectors][L]) {
    BatchCodecLanes& c = b.codec;
    M all, none;
    for (int g = 0; g < G; ++g) {
        all.m[g] = NI{} - 1;
        none.m[g] = NI{};
    }
    V e[kCycleSamples];
    for (int q = 0; q < kCycleVectors; ++q) gainStep(c, t, q == 1 ? all : none, codewords[q], e + q * kVectorSize);

    V trial[kCycleSamples];
    M limited[kCycleVectors];
    const S* y = synthesizeCycle(c, t, e, all, KeepTrial{&t, trial, limited});
    for (int q = 0; q < kCycleVectors; ++q)
        weightAndScore(b.weighting, samples + q * kVectorSize, trial + q * kVectorSize, y + q * kVectorSize,
                       limited[q], q == 2, all, levels[q], errors[q]);
    for (int q = 0; q < kCycleVectors; ++q) advanceCounters(b);
}

}  // namespace

void batchScoreStep(BatchScoreLanes& lanes, const int32_t codewords[kBatchLanes], const BatchLanes samples[kVectorSize],
                    double levels[kBatchLanes], double errors[kBatchLanes]) {
    const CodecTables& t = codecTables();
    int32_t phase[L];
    for (int l = 0; l < L; ++l) phase[l] = static_cast<int32_t>(static_cast<uint32_t>(lanes.vectorCounter[l]) % 4u);
    scoreStep(lanes, t, phase, codewords, samples, levels, errors);
}

void batchScoreCycle(BatchScoreLanes& lanes, const int32_t codewords[kBatchCycle][kBatchLanes],
                     const BatchLanes samples[kBatchCycle * kVectorSize], double levels[kBatchCycle][kBatchLanes],
                     double errors[kBatchCycle][kBatchLanes]) {
    static_assert(kBatchCycle == kCycleVectors);
    scoreCycle(lanes, codecTables(), codewords, samples, levels, errors);
}

}  // namespace CELPKIT_BATCH_NAMESPACE
}  // namespace celpkit
