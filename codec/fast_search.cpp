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

// Computes G, v, t and h, and through searchBounds the rounding bounds K and R.
void prepareSearch(const CodecState& state, const double input[kVectorSize], SearchSetup& out) {
    const WeightingState& w = state.weighting;
    const double* a = state.synth.synthCoeffs;
    const double* yHist = synthesisOrigin(state.synth);  // y[-50..-1] are the memory
    const double* dHist = decodedOrigin(w);
    const double* uHist = weightedDecodedOrigin(w);
    const double* zc = w.zeroCoeffs;
    const double* pc = w.poleCoeffs;
    SearchResponses r;

    out.gain = predictExcitationGain(state.gain);

    // Weighted input, as weightedError computes it.
    {
        double s[kWeightingMemory + kVectorSize], v[kWeightingMemory + kVectorSize];
        std::memcpy(s, inputOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
        std::memcpy(v, weightedInputOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
        for (int k = 0; k < kVectorSize; ++k) s[kWeightingMemory + k] = input[k];
        weightVector(w, s + kWeightingMemory, v + kWeightingMemory);
        for (int k = 0; k < kVectorSize; ++k) out.weightedInput[k] = v[kWeightingMemory + k];
    }

    // Zero-input response of the synthesis filter (y0). The history part
    // sum_{i > k} a_i y[k - i] is summed for the five samples side by side,
    // and with it the magnitude of its terms, which the bounds need.
    double histSum[kVectorSize] = {0.0, 0.0, 0.0, 0.0, 0.0};
    double* histAbs = r.y0HistoryMagnitude;
    for (int k = 0; k < kVectorSize; ++k) histAbs[k] = 0.0;
    for (int i = 1; i < kVectorSize; ++i)
        for (int k = 0; k < i; ++k) {
            const double term = a[i] * yHist[k - i];
            histSum[k] = histSum[k] + term;
            histAbs[k] = histAbs[k] + std::fabs(term);
        }
    for (int i = kVectorSize; i <= kSynthesisOrder; ++i)
        for (int k = 0; k < kVectorSize; ++k) {
            const double term = a[i] * yHist[k - i];
            histSum[k] = histSum[k] + term;
            histAbs[k] = histAbs[k] + std::fabs(term);
        }
    double* y0 = r.y0;
    for (int k = 0; k < kVectorSize; ++k) {
        double inner = 0.0;
        for (int i = 1; i <= k; ++i) inner = inner + a[i] * y0[k - i];
        y0[k] = -(histSum[k] + inner);
    }
    // Its weighting with the decoded-signal memories gives u0; t = v - u0.
    double* u0 = r.u0;
    for (int n = 0; n < kVectorSize; ++n) {
        double v = y0[n];
        for (int i = 1; i <= kWeightingOrder; ++i) v = v + zc[i] * (n - i >= 0 ? y0[n - i] : dHist[n - i]);
        for (int i = 1; i <= kWeightingOrder; ++i) v = v - pc[i] * (n - i >= 0 ? u0[n - i] : uHist[n - i]);
        u0[n] = v;
    }
    for (int n = 0; n < kVectorSize; ++n) out.target[n] = out.weightedInput[n] - u0[n];

    // Zero-state impulse responses: synthesis (hy), then weighting (hu).
    double* hy = r.hy;
    double* hu = r.hu;
    for (int k = 0; k < kVectorSize; ++k) {
        double v = k == 0 ? 1.0 : 0.0;
        for (int i = 1; i <= k; ++i) v = v - a[i] * hy[k - i];
        hy[k] = v;
    }
    for (int n = 0; n < kVectorSize; ++n) {
        double v = hy[n];
        for (int i = 1; i <= n; ++i) v = v + zc[i] * hy[n - i];
        for (int i = 1; i <= n; ++i) v = v - pc[i] * hu[n - i];
        hu[n] = v;
    }
    for (int n = 0; n < kVectorSize; ++n) out.impulse[n] = hu[n];

    searchBounds(state, r, out);
}

// Correlation with the target and energy of w = H x for every shape, then
// P = (|t|^2 - 2 (G g) <t, w>) + (G g)^2 |w|^2 for every gain. The loops run
// over the shapes innermost, so every shape's sums keep the order the bounds
// assume; the same code is compiled for AVX2 where the processor has it, which
// computes each lane exactly as the scalar instructions would.
__attribute__((always_inline)) inline void scoreCodewordsBody(const double* h, const double* tv, double gain,
                                                              FastSearchCache& cache, FastScores& out) {
    const CodecTables& t = codecTables();
    const ShapeTable& shapes = shapeTable();
    // The filtered shapes and their energies depend on h alone.
    if (cache.valid != 1 || std::memcmp(cache.impulse, h, sizeof cache.impulse) != 0) {
        auto& wv = cache.filteredShapes;
        for (int n = 0; n < kVectorSize; ++n) {
            for (int s = 0; s < kShapeCount; ++s) wv[n][s] = h[n] * shapes.byPosition[0][s];
            for (int m = 1; m <= n; ++m)
                for (int s = 0; s < kShapeCount; ++s) wv[n][s] = wv[n][s] + h[n - m] * shapes.byPosition[m][s];
        }
        for (int s = 0; s < kShapeCount; ++s) cache.shapeEnergy[s] = wv[0][s] * wv[0][s];
        for (int n = 1; n < kVectorSize; ++n)
            for (int s = 0; s < kShapeCount; ++s) cache.shapeEnergy[s] = cache.shapeEnergy[s] + wv[n][s] * wv[n][s];
        std::memcpy(cache.impulse, h, sizeof cache.impulse);
        cache.valid = 1;
    }
    const auto& wv = cache.filteredShapes;
    const double* energy = cache.shapeEnergy;
    double corr[kShapeCount];
    for (int s = 0; s < kShapeCount; ++s) corr[s] = tv[0] * wv[0][s];
    for (int n = 1; n < kVectorSize; ++n)
        for (int s = 0; s < kShapeCount; ++s) corr[s] = corr[s] + tv[n] * wv[n][s];
    double targetEnergy = tv[0] * tv[0];
    for (int n = 1; n < kVectorSize; ++n) targetEnergy = targetEnergy + tv[n] * tv[n];

    // Gains 4..7 are the exact negatives of gains 0..3, so (G g)^ and the
    // product with the correlation only change sign: T - (-x) is T + x.
    for (int s = 0; s < kShapeCount; ++s) {
        out.lowest[s] = std::numeric_limits<double>::infinity();
    }
    double total[kShapeCount];
    for (int s = 0; s < kShapeCount; ++s) total[s] = 0.0;
    for (int g = 0; g < kGainCount / 2; ++g) {
        const double scaled = gain * t.gainCodebook[g];
        const double gg = scaled * scaled;
        const double g2 = 2.0 * scaled;
        for (int s = 0; s < kShapeCount; ++s) {
            const double x = g2 * corr[s];
            const double y = gg * energy[s];
            const double plus = (targetEnergy - x) + y;
            const double minus = (targetEnergy + x) + y;
            out.score[g][s] = plus;
            out.score[g + kGainCount / 2][s] = minus;
            const double low = plus < minus ? plus : minus;
            out.lowest[s] = low < out.lowest[s] ? low : out.lowest[s];
            total[s] = (total[s] + plus) + minus;
        }
    }
    double best = out.lowest[0], sum = 0.0, maxEnergy = energy[0];
    for (int s = 0; s < kShapeCount; ++s) {
        best = out.lowest[s] < best ? out.lowest[s] : best;
        sum = sum + total[s];
        maxEnergy = energy[s] > maxEnergy ? energy[s] : maxEnergy;
    }
    out.best = best;
    out.sum = sum;
    out.targetEnergy = targetEnergy;
    out.maxEnergy = maxEnergy;
}

// The baseline form; the compiler may vectorise its loops over the shapes for
// the baseline vector unit (SSE2 on x86-64), except in builds configured with
// CELPKIT_SIMD=OFF, which compile the codec without any vectorisation.
void scoreAllCodewordsBaseline(const double* h, const double* tv, double gain, FastSearchCache& cache,
                               FastScores& out) {
    scoreCodewordsBody(h, tv, gain, cache, out);
}

#if CELPKIT_X86_KERNELS
__attribute__((target("avx2"))) void scoreAllCodewordsAvx2(const double* h, const double* tv, double gain,
                                                           FastSearchCache& cache, FastScores& out) {
    scoreCodewordsBody(h, tv, gain, cache, out);
}
#endif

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

}  // namespace

void scoreAllCodewordsForm(KernelForm form, const double* h, const double* tv, double gain, FastSearchCache& cache,
                           FastScores& out) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return scoreAllCodewordsAvx2(h, tv, gain, cache, out);
#else
    (void)form;
#endif
    scoreAllCodewordsBaseline(h, tv, gain, cache, out);
}

void scoreAllCodewords(const double* h, const double* tv, double gain, FastSearchCache& cache, FastScores& out) {
    static const KernelForm form = preferredKernelForm();
    scoreAllCodewordsForm(form, h, tv, gain, cache, out);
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

    SearchSetup setup;
    prepareSearch(state, input, setup);

    FastScores scores;
    scoreAllCodewords(setup.impulse, setup.target, setup.gain, cache, scores);
    const auto& score = scores.score;
    const auto& lowest = scores.lowest;
    bool trustBounds;
    const double threshold = candidateThreshold(setup, scores, trustBounds);

    // Candidates in ascending codeword order; usually there is just one.
    Codeword chosen = 0;
    Codeword candidate[kCodebookSize];
    int candidates = 0;
    for (int s = 0; s < kShapeCount; ++s) {
        if (trustBounds && !(lowest[s] <= threshold)) continue;
        for (int g = 0; g < kGainCount; ++g)
            if (!trustBounds || score[g][s] <= threshold) candidate[candidates++] = kGainCount * s + g;
    }
    if (candidates == 1) {
        chosen = candidate[0];
    } else {
        double bestError = kSearchStartError;
        for (int i = 0; i < candidates; ++i) {
            const double error = exactTrialError(state, setup, candidate[i]);
            if (!(error > bestError)) {
                bestError = error;
                chosen = candidate[i];
            }
        }
    }

    double vector[kVectorSize];
    double discarded;
    decodeVectorStep(state, vectorCounter, chosen, vector, 1, false);
    weightedErrorStep(state, vectorCounter, input, vector, discarded, false);
    codeword = chosen;
}

}  // namespace celpkit
