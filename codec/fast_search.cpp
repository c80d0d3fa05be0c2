// Fast codeword search with the same result as the exhaustive search.
//
// The exhaustive search decodes and weights every codeword on a copy of the
// state. Three facts make most of that work unnecessary:
//  - the vector's adaptations (log-gain predictor, synthesis filter,
//    weighting filter) read only history that no trial touches, so they are
//    run once, on the real state, and every later decode and weighting of this
//    vector skips them;
//  - the excitation gain G does not depend on the codeword;
//  - in exact arithmetic the weighted decoded vector is affine in the
//    excitation: u = u0 + H e, with u0 the response of the filter memories to
//    a zero excitation and H the lower-triangular Toeplitz matrix of the
//    zero-state impulse response of synthesis followed by weighting. With
//    e = G g x (gain g, shape x) and t = v - u0 (v the weighted input), five
//    times the squared error is P = |t|^2 - 2 G g <t, H x> + (G g)^2 |H x|^2.
// P is computed for all 1024 codewords from 128 correlations and energies.
// The exhaustive search compares errors that are rounded differently, so P
// alone cannot decide: a rigorous bound on the rounding of both computations
// (fast_search_bounds.cpp: searchBounds and candidateThreshold) tells which codewords
// could still be the exhaustive search's choice. When that is a single
// codeword it is the choice; otherwise those few are scored exactly, by the
// same arithmetic as the exhaustive search, with the same tie rule.
#include <cmath>
#include <cstring>
#include <limits>

#include "fast_search.h"
#include "simd_kernels.h"

namespace celpkit {

using namespace fast_search;

namespace fast_search {

const ShapeTable& shapeTable() {
    static const ShapeTable table = [] {
        ShapeTable st{};
        const CodecTables& t = codecTables();
        for (int s = 0; s < kShapeCount; ++s)
            for (int k = 0; k < kVectorSize; ++k) {
                st.byPosition[k][s] = t.shapeCodebook[s][k];
                st.maxMagnitude[k] = std::fmax(st.maxMagnitude[k], std::fabs(t.shapeCodebook[s][k]));
            }
        return st;
    }();
    return table;
}

}  // namespace fast_search

namespace {

constexpr int32_t kShapesValid = 1, kResponsesValid = 2;

}  // namespace

namespace fast_search {

void prepareWeightedInput(const CodecState& state, const double input[kVectorSize], SearchSetup& out) {
    const WeightingState& w = state.weighting;
    out.gain = predictExcitationGain(state.gain);

    // Weighted input, as weightedError computes it.
    double s[kWeightingMemory + kVectorSize], v[kWeightingMemory + kVectorSize];
    std::memcpy(s, inputOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
    std::memcpy(v, weightedInputOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
    for (int k = 0; k < kVectorSize; ++k) s[kWeightingMemory + k] = input[k];
    weightVector(w, s + kWeightingMemory, v + kWeightingMemory);
    for (int k = 0; k < kVectorSize; ++k) out.weightedInput[k] = v[kWeightingMemory + k];
}

// Zero-input response of the synthesis filter (y0). The history part
// sum_{i > k} a_i y[k - i] is summed for the five samples side by side, each
// sample's sum over i ascending, samples 0..3 in pairs of lanes.
namespace {

typedef double HistoryPair __attribute__((vector_size(16)));

struct HistorySums {
    HistoryPair sum[2];
    double sum4;

    void load(const SearchResponses& r) {
        std::memcpy(sum, r.y0HistorySum, sizeof sum);
        sum4 = r.y0HistorySum[4];
    }
    void store(SearchResponses& r) const {
        std::memcpy(r.y0HistorySum, sum, sizeof sum);
        r.y0HistorySum[4] = sum4;
    }
    // The terms of coefficient i (i >= kVectorSize: every sample has one).
    __attribute__((always_inline)) inline void add(const double* a, const double* yHist, int i) {
        const HistoryPair ai = {a[i], a[i]};
        for (int p = 0; p < 2; ++p) {
            HistoryPair y;
            std::memcpy(&y, yHist + 2 * p - i, sizeof y);
            sum[p] = sum[p] + ai * y;
        }
        sum4 = sum4 + a[i] * yHist[4 - i];
    }
};

}  // namespace

void historySumsFirst(const CodecState& state, SearchResponses& r, const SearchSide* side) {
    const double* a = state.synth.synthCoeffs;
    const double* yHist = synthesisOrigin(state.synth);  // y[-50..-1] are the memory
    double* histSum = r.y0HistorySum;
    for (int k = 0; k < kVectorSize; ++k) histSum[k] = 0.0;
    for (int i = 1; i < kVectorSize; ++i)
        for (int k = 0; k < i; ++k) histSum[k] = histSum[k] + a[i] * yHist[k - i];
    HistorySums sums;
    sums.load(r);
    for (int i = kVectorSize; i < kHistorySplit; ++i) {
        sums.add(a, yHist, i);
        if (i == kHistorySplit / 2) runPiece(side);
    }
    sums.store(r);
}

void historySumsRest(const CodecState& state, SearchResponses& r) {
    const double* a = state.synth.synthCoeffs;
    const double* yHist = synthesisOrigin(state.synth);
    HistorySums sums;
    sums.load(r);
    for (int i = kHistorySplit; i <= kSynthesisOrder; ++i) sums.add(a, yHist, i);
    sums.store(r);
}

void prepareResponses(const CodecState& state, FastSearchCache& cache, SearchResponses& r, SearchSetup& out,
                      const SearchSide* side) {
    const WeightingState& w = state.weighting;
    const double* a = state.synth.synthCoeffs;
    const double* dHist = decodedOrigin(w);
    const double* uHist = weightedDecodedOrigin(w);
    const double* zc = w.zeroCoeffs;
    const double* pc = w.poleCoeffs;
    // The terms on the samples just formed are added last (newest last), so
    // that each sample waits for the one before it only through one product
    // and one addition; y0 and u0 are estimates, whose bounds
    // (searchBounds) hold for any order of summation.
    double* y0 = r.y0;
    for (int k = 0; k < kVectorSize; ++k) {
        double acc = r.y0HistorySum[k];
        for (int i = k; i >= 1; --i) acc = acc + a[i] * y0[k - i];
        y0[k] = -acc;
    }
    runPiece(side);
    // Its weighting with the decoded-signal memories gives u0; t = v - u0.
    double* u0 = r.u0;
    for (int n = 0; n < kVectorSize; ++n) {
        double v = y0[n];
        for (int i = kWeightingOrder; i >= 1; --i) v = v + zc[i] * (n - i >= 0 ? y0[n - i] : dHist[n - i]);
        for (int i = kWeightingOrder; i >= 1; --i) v = v - pc[i] * (n - i >= 0 ? u0[n - i] : uHist[n - i]);
        u0[n] = v;
    }
    for (int n = 0; n < kVectorSize; ++n) out.target[n] = out.weightedInput[n] - u0[n];

    // Zero-state impulse responses, formed again only when the filters' first
    // taps change.
    FastSearchImpulse& imp = cache.responses;
    if ((cache.valid & kResponsesValid) == 0 || !sameImpulseKey(imp, a, zc, pc)) {
        impulseResponses(a, zc, pc, imp);
        cache.valid |= kResponsesValid;
    }
    for (int n = 0; n < kVectorSize; ++n) out.impulse[n] = imp.hu[n];
}

}  // namespace fast_search

namespace {

// Correlation with the target and energy of w = H x for every shape, then
// P = (|t|^2 - 2 (G g) <t, w>) + (G g)^2 |w|^2 for every gain, and the
// reductions of FastScores. Eight shapes go side by side, one per lane of
// Lanes (the reductions' kScoreParts parts are its lanes); every lane performs
// exactly the scalar operations of its shape in their order, so the form
// compiled for the baseline vector unit and the one for AVX2 give the bits of
// the plain form below.
static_assert(kShapeCount % kScoreParts == 0);

// The parts of best and corrMagnitude combined as FastScores defines.
inline void combineParts(const double* lowParts, const double* sumParts, FastScores& out) {
    double best = lowParts[0];
    for (int q = 1; q < kScoreParts; ++q) best = lowParts[q] < best ? lowParts[q] : best;
    out.best = best;
    out.corrMagnitude = ((sumParts[0] + sumParts[1]) + (sumParts[2] + sumParts[3])) +
                        ((sumParts[4] + sumParts[5]) + (sumParts[6] + sumParts[7]));
}

inline double largestOfParts(const double* parts) {
    double m = parts[0];
    for (int q = 1; q < kScoreParts; ++q) m = parts[q] > m ? parts[q] : m;
    return m;
}

// The lanes are formed as kScoreParts / W native vectors of W doubles each.
// (The lane code is always inlined into the function of its form: no vector
// crosses a call, so the calling convention of wide vectors does not apply.)
#pragma GCC diagnostic ignored "-Wpsabi"
template <int W>
struct NativeLanes {
    typedef double Vec __attribute__((vector_size(W * sizeof(double))));
    typedef int64_t Bits __attribute__((vector_size(W * sizeof(double))));
};

template <int W>
__attribute__((always_inline)) inline typename NativeLanes<W>::Vec loadLanes(const double* p) {
    typename NativeLanes<W>::Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <int W>
__attribute__((always_inline)) inline void storeLanes(double* p, typename NativeLanes<W>::Vec v) {
    std::memcpy(p, &v, sizeof v);
}
template <int W>
__attribute__((always_inline)) inline typename NativeLanes<W>::Vec splatLanes(double x) {
    typename NativeLanes<W>::Vec v;
    for (int i = 0; i < W; ++i) v[i] = x;
    return v;
}

// The filtered shapes and their energies, which depend on h alone, formed
// again when h changes.
template <int W>
__attribute__((always_inline)) inline void refreshShapesLanes(const double* h, FastSearchCache& cache) {
    typedef typename NativeLanes<W>::Vec Vec;
    constexpr int P = kScoreParts / W;
    static_assert(P * W == kScoreParts);
    auto load = [](const double* p) { return loadLanes<W>(p); };
    auto store = [](double* p, Vec v) { storeLanes<W>(p, v); };
    auto splat = [](double x) { return splatLanes<W>(x); };
    const ShapeTable& shapes = shapeTable();
    if ((cache.valid & kShapesValid) == 0 || std::memcmp(cache.impulse, h, sizeof cache.impulse) != 0) {
        auto& wv = cache.filteredShapes;
        Vec maxParts[P];
        for (int p = 0; p < P; ++p) maxParts[p] = splat(0.0);  // (each set by the first block)
        for (int b = 0; b < kShapeCount; b += kScoreParts) {
            for (int p = 0; p < P; ++p) {
                const int o = b + p * W;
                Vec w[kVectorSize];
                for (int n = 0; n < kVectorSize; ++n) {
                    Vec v = splat(h[n]) * load(&shapes.byPosition[0][o]);
                    for (int m = 1; m <= n; ++m) v = v + splat(h[n - m]) * load(&shapes.byPosition[m][o]);
                    w[n] = v;
                    store(&wv[n][o], v);
                }
                Vec energy = w[0] * w[0];
                for (int n = 1; n < kVectorSize; ++n) energy = energy + w[n] * w[n];
                store(&cache.shapeEnergy[o], energy);
                maxParts[p] = b == 0 ? energy : (energy > maxParts[p] ? energy : maxParts[p]);
            }
        }
        double parts[kScoreParts];
        for (int p = 0; p < P; ++p) store(parts + p * W, maxParts[p]);
        cache.maxShapeEnergy = largestOfParts(parts);
        std::memcpy(cache.impulse, h, sizeof cache.impulse);
        cache.valid |= kShapesValid;
    }
}

// Where the scoring runs a piece of a side: after shapes 32, 64 and 96.
constexpr bool scoringPieceAfter(int shapesDone) { return shapesDone % 32 == 0 && shapesDone < kShapeCount; }

template <int W>
__attribute__((always_inline)) inline void scoreCodewordsLanes(const double* h, const double* tv, double gain,
                                                               FastSearchCache& cache, FastScores& out,
                                                               const SearchSide* side) {
    typedef typename NativeLanes<W>::Vec Vec;
    constexpr int P = kScoreParts / W;
    static_assert(P * W == kScoreParts);
    auto load = [](const double* p) { return loadLanes<W>(p); };
    auto store = [](double* p, Vec v) { storeLanes<W>(p, v); };
    auto splat = [](double x) { return splatLanes<W>(x); };
    const CodecTables& t = codecTables();
    refreshShapesLanes<W>(h, cache);
    const auto& wv = cache.filteredShapes;
    double targetEnergy = tv[0] * tv[0];
    for (int n = 1; n < kVectorSize; ++n) targetEnergy = targetEnergy + tv[n] * tv[n];
    typedef typename NativeLanes<W>::Bits Bits;
    Bits magnitudeBits;
    for (int i = 0; i < W; ++i) magnitudeBits[i] = INT64_MAX;
    Vec g2[kGainCount / 2], gg[kGainCount / 2], tvs[kVectorSize];
    for (int g = 0; g < kGainCount / 2; ++g) {
        const double scaled = gain * t.gainCodebook[g];
        g2[g] = splat(std::fabs(2.0 * scaled));
        gg[g] = splat(scaled * scaled);
    }
    for (int n = 0; n < kVectorSize; ++n) tvs[n] = splat(tv[n]);
    const Vec T = splat(targetEnergy);
    const Vec inf = splat(std::numeric_limits<double>::infinity());
    Vec lowParts[P], sumParts[P];
    for (int p = 0; p < P; ++p) sumParts[p] = splat(0.0);
    for (int b = 0; b < kShapeCount; b += kScoreParts) {
        for (int p = 0; p < P; ++p) {
            const int o = b + p * W;
            Vec c = tvs[0] * load(&wv[0][o]);
            for (int n = 1; n < kVectorSize; ++n) c = c + tvs[n] * load(&wv[n][o]);
            store(&out.corr[o], c);
            const Vec magnitude = (Vec)((Bits)c & magnitudeBits);
            const Vec energy = load(&cache.shapeEnergy[o]);
            Vec lowest = inf;
            for (int g = 0; g < kGainCount / 2; ++g) {
                const Vec low = (T - g2[g] * magnitude) + gg[g] * energy;
                lowest = low < lowest ? low : lowest;
            }
            store(&out.lowest[o], lowest);
            lowParts[p] = b == 0 ? lowest : (lowest < lowParts[p] ? lowest : lowParts[p]);
            sumParts[p] = sumParts[p] + magnitude;
        }
        if (scoringPieceAfter(b + kScoreParts)) runPiece(side);
    }
    double lows[kScoreParts], sums[kScoreParts];
    for (int p = 0; p < P; ++p) {
        store(lows + p * W, lowParts[p]);
        store(sums + p * W, sumParts[p]);
    }
    combineParts(lows, sums, out);
    out.targetEnergy = targetEnergy;
    out.maxEnergy = cache.maxShapeEnergy;
}

// The plain form: one shape at a time, every value by the same operations.
void refreshShapesPlain(const double* h, FastSearchCache& cache) {
    const ShapeTable& shapes = shapeTable();
    if ((cache.valid & kShapesValid) == 0 || std::memcmp(cache.impulse, h, sizeof cache.impulse) != 0) {
        auto& wv = cache.filteredShapes;
        double maxParts[kScoreParts];
        for (int s = 0; s < kShapeCount; ++s) {
            double energy = 0.0;
            for (int n = 0; n < kVectorSize; ++n) {
                double v = h[n] * shapes.byPosition[0][s];
                for (int m = 1; m <= n; ++m) v = v + h[n - m] * shapes.byPosition[m][s];
                wv[n][s] = v;
                energy = n == 0 ? v * v : energy + v * v;
            }
            cache.shapeEnergy[s] = energy;
            double& part = maxParts[s % kScoreParts];
            part = s < kScoreParts ? energy : (energy > part ? energy : part);
        }
        cache.maxShapeEnergy = largestOfParts(maxParts);
        std::memcpy(cache.impulse, h, sizeof cache.impulse);
        cache.valid |= kShapesValid;
    }
}

void scoreAllCodewordsPlain(const double* h, const double* tv, double gain, FastSearchCache& cache,
                            FastScores& out, const SearchSide* side) {
    const CodecTables& t = codecTables();
    refreshShapesPlain(h, cache);
    const auto& wv = cache.filteredShapes;
    double targetEnergy = tv[0] * tv[0];
    for (int n = 1; n < kVectorSize; ++n) targetEnergy = targetEnergy + tv[n] * tv[n];
    double lowParts[kScoreParts], sumParts[kScoreParts];
    for (int s = 0; s < kShapeCount; ++s) {
        double c = tv[0] * wv[0][s];
        for (int n = 1; n < kVectorSize; ++n) c = c + tv[n] * wv[n][s];
        out.corr[s] = c;
        const double magnitude = std::fabs(c);
        const double energy = cache.shapeEnergy[s];
        double lowest = std::numeric_limits<double>::infinity();
        for (int g = 0; g < kGainCount / 2; ++g) {
            const double scaled = gain * t.gainCodebook[g];
            const double low = (targetEnergy - std::fabs(2.0 * scaled) * magnitude) + (scaled * scaled) * energy;
            lowest = low < lowest ? low : lowest;
        }
        out.lowest[s] = lowest;
        const int q = s % kScoreParts;
        lowParts[q] = s < kScoreParts ? lowest : (lowest < lowParts[q] ? lowest : lowParts[q]);
        sumParts[q] = (s < kScoreParts ? 0.0 : sumParts[q]) + magnitude;
        if (scoringPieceAfter(s + 1)) runPiece(side);
    }
    combineParts(lowParts, sumParts, out);
    out.targetEnergy = targetEnergy;
    out.maxEnergy = cache.maxShapeEnergy;
}

#if CELPKIT_X86_KERNELS
void scoreAllCodewordsVector(const double* h, const double* tv, double gain, FastSearchCache& cache,
                             FastScores& out, const SearchSide* side) {
    scoreCodewordsLanes<2>(h, tv, gain, cache, out, side);
}

__attribute__((target("avx2"))) void scoreAllCodewordsAvx2(const double* h, const double* tv, double gain,
                                                           FastSearchCache& cache, FastScores& out,
                                                           const SearchSide* side) {
    scoreCodewordsLanes<4>(h, tv, gain, cache, out, side);
}

#endif

}  // namespace

namespace fast_search {

// The exhaustive search's error for one codeword, by the same arithmetic as
// decodeVector (without limiting) followed by weightedError, on copies of the
// memories; the vector's adaptations have already been run on the state.
double exactTrialError(const CodecState& state, const SearchSetup& setup, Codeword cw) {
    const CodecTables& t = codecTables();
    const WeightingState& w = state.weighting;
    double e[kVectorSize];
    for (int k = 0; k < kVectorSize; ++k) e[k] = t.scaledCodebook[cw][k] * setup.gain;
    // The synthesis memory y[-50..-1] and the weighting memories d, u[-10..-1].
    double y[kSynthesisOrder + kVectorSize];
    std::memcpy(y, synthesisOrigin(state.synth) - kSynthesisOrder, kSynthesisOrder * sizeof(double));
    synthesizeVector(state.synth.synthCoeffs, e, y + kSynthesisOrder);
    double d[kWeightingMemory + kVectorSize], u[kWeightingMemory + kVectorSize];
    std::memcpy(d, decodedOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
    std::memcpy(u, weightedDecodedOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
    for (int k = 0; k < kVectorSize; ++k) d[kWeightingMemory + k] = y[kSynthesisOrder + k];
    weightVector(w, d + kWeightingMemory, u + kWeightingMemory);
    return weightedRms(u + kWeightingMemory, setup.weightedInput);
}

// decodeVectorStep followed by weightedErrorStep, both without the
// adaptations (already run on the state) and with the output limited, as the
// exhaustive search commits its choice: the same operations on the same
// values, except that what the search has already formed from the same state
// is used again (the excitation gain G, the weighted input v) and the
// weighted error, which nothing keeps, is not formed. In three parts:
// commitExcitation, the synthesis by the vector's filter with limiting, and
// commitHistories.
void commitVector(CodecState& state, const SearchSetup& setup, const double input[kVectorSize], Codeword cw,
                  const SearchSide* side) {
    const CodecTables& t = codecTables();
    double e[kVectorSize];
    commitExcitation(state, setup, cw, e);
    double* y = synthesisOrigin(state.synth);
    synthesizeVector(state.synth.synthCoeffs, e, y, [side](int) { runPiece(side); });
    for (int k = 0; k < kVectorSize; ++k) {
        if (y[k] < t.outputMin) y[k] = t.outputMin;
        if (y[k] > t.outputMax) y[k] = t.outputMax;
    }
    commitHistories(state, setup, input, side);
}

void commitExcitation(CodecState& state, const SearchSetup& setup, Codeword cw, double e[kVectorSize]) {
    const CodecTables& t = codecTables();
    const double* entry = t.scaledCodebook[cw];
    for (int k = 0; k < kVectorSize; ++k) e[k] = entry[k] * setup.gain;
    double* lg = logGainOrigin(state.gain);
    double energy = 0.0;
    for (int k = 0; k < kVectorSize; ++k) energy = e[k] * e[k] + energy;
    double m = energy / 5.0;
    if (m < 1.0) m = 1.0;
    lg[0] = 10.0 * std::log10(m) - t.logGainOffset;
}

void commitHistories(CodecState& state, const SearchSetup& setup, const double input[kVectorSize],
                     const SearchSide* side) {
    WeightingState& w = state.weighting;
    storeCommitted(state, setup, input);
    weightVector(w, decodedOrigin(w), weightedDecodedOrigin(w));
    runPiece(side);
    moveHistories(state);
}

void storeCommitted(CodecState& state, const SearchSetup& setup, const double input[kVectorSize]) {
    WeightingState& w = state.weighting;
    const double* y = synthesisOrigin(state.synth);
    double* s = inputOrigin(w);            // s[-60..4]
    double* d = decodedOrigin(w);          // d[-10..4]
    double* v = weightedInputOrigin(w);    // v[-10..4]
    for (int k = 0; k < kVectorSize; ++k) {
        s[k] = input[k];
        d[k] = y[k];
        v[k] = setup.weightedInput[k];
    }
}

void moveHistories(CodecState& state) {
    GainState& gain = state.gain;
    double* y = synthesisOrigin(state.synth);
    double* lg = logGainOrigin(gain);
    moveHistory<kSynthesisPast, kVectorSize>(y);
    moveHistory<kLogGainPast, 1>(lg);
    double* h = gainAnalysisOrigin(gain);
    h[0] = lg[0];
    moveHistory<kGainAnalysisPast, 1>(h);
    ageWeightingHistories(state.weighting);
}

int scanCandidates(const FastScores& scores, const FastSearchCache& cache, double gain, double threshold,
                   int firstShape, int endShape, Codeword* candidate, int candidates) {
    for (int s = firstShape; s < endShape; ++s) {
        if (!(scores.lowest[s] <= threshold)) continue;
        for (int g = 0; g < kGainCount; ++g) {
            const Codeword cw = kGainCount * s + g;
            if (fastScore(scores, cache, gain, cw) <= threshold) candidate[candidates++] = cw;
        }
    }
    return candidates;
}

}  // namespace fast_search

void scoreAllCodewordsForm(KernelForm form, const double* h, const double* tv, double gain, FastSearchCache& cache,
                           FastScores& out, const SearchSide* side) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return scoreAllCodewordsAvx2(h, tv, gain, cache, out, side);
    if (form == KernelForm::Vector) return scoreAllCodewordsVector(h, tv, gain, cache, out, side);
#else
    (void)form;
#endif
    scoreAllCodewordsPlain(h, tv, gain, cache, out, side);
}

void scoreAllCodewords(const double* h, const double* tv, double gain, FastSearchCache& cache, FastScores& out,
                       const SearchSide* side) {
    static const KernelForm form = preferredKernelForm();
    scoreAllCodewordsForm(form, h, tv, gain, cache, out, side);
}

void encodeVectorFast(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                      Codeword& codeword) {
    FastSearchCache cache;
    cache.valid = 0;
    encodeVectorFast(state, cache, vectorCounter, input, codeword);
}

void encodeVectorFast(CodecState& state, FastSearchCache& cache, int32_t vectorCounter,
                      const double input[kVectorSize], Codeword& codeword) {
    adaptForVector(state, vectorCounter);
    searchAdaptedVector(state, cache, input, codeword);
}

Codeword fast_search::chooseCandidate(const CodecState& state, const SearchSetup& setup, const Codeword* candidate,
                                      int candidates) {
    if (candidates == 1) return candidate[0];
    Codeword chosen = 0;
    double bestError = kSearchStartError;
    for (int i = 0; i < candidates; ++i) {
        const double error = exactTrialError(state, setup, candidate[i]);
        if (!(error > bestError)) {
            bestError = error;
            chosen = candidate[i];
        }
    }
    return chosen;
}

void fast_search::searchAdaptedVector(CodecState& state, FastSearchCache& cache, const double input[kVectorSize],
                                      Codeword& codeword, const SearchSide* side) {
    // G, v, t and h, and through searchBounds the rounding bounds K and R.
    SearchSetup setup;
    {
        SearchResponses r;
        prepareWeightedInput(state, input, setup);
        runPiece(side);
        historySumsFirst(state, r, side);
        runPiece(side);
        historySumsRest(state, r);
        runPiece(side);
        prepareResponses(state, cache, r, setup, side);
        runPiece(side);
        searchBounds(state, r, cache.responses, setup, side);
        runPiece(side);
    }

    FastScores scores;
    scoreAllCodewords(setup.impulse, setup.target, setup.gain, cache, scores, side);
    runPiece(side);
    bool trustBounds;
    const double threshold = candidateThreshold(setup, scores, trustBounds);
    runPiece(side);

    // Candidates in ascending codeword order; usually there is just one.
    Codeword candidate[kCodebookSize];
    int candidates = 0;
    if (trustBounds) {
        candidates = scanCandidates(scores, cache, setup.gain, threshold, 0, kShapeCount, candidate, 0);
    } else {
        for (Codeword cw = 0; cw < kCodebookSize; ++cw) candidate[candidates++] = cw;
    }
    runPiece(side);
    const Codeword chosen = chooseCandidate(state, setup, candidate, candidates);
    runPiece(side);
    commitVector(state, setup, input, chosen, side);
    runPiece(side);
    codeword = chosen;
}

}  // namespace celpkit
