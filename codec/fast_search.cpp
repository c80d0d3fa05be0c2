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
// (derived where it is computed, in candidateThreshold) tells which codewords
// could still be the exhaustive search's choice. When that is a single
// codeword it is the choice; otherwise those few are scored exactly, by the
// same arithmetic as the exhaustive search, with the same tie rule.
#include <cmath>
#include <cstring>
#include <limits>

#include "codec_internal.h"
#include "simd_kernels.h"

namespace celpkit {
namespace {

constexpr int kShapes = kSearchShapes;
constexpr int kGains = kSearchGains;
constexpr double kUnit = 0x1p-53;  // unit roundoff of double

// gamma(n) = n u / (1 - n u): the relative error bound of n roundings.
constexpr double gamma(int n) { return n * kUnit / (1.0 - n * kUnit); }

// Everything a vector's search needs that does not depend on the codeword.
struct SearchSetup {
    double gain;                      // excitation gain G
    double weightedInput[kVectorSize];// v[0..4], exactly as weightedError forms it
    double target[kVectorSize];       // t = v - u0 (computed)
    double impulse[kVectorSize];      // zero-state impulse response of synthesis + weighting
    // Rounding bounds (see candidateThreshold).
    double fastBound;                 // K: |F - D| for every codeword
    double exactBound;                // R: |D_exact - D| for every codeword
};

// Error bounds of the codeword-independent quantities, componentwise.
struct Bounds {
    double zirSynth[kVectorSize];     // computed zero-input synthesis vs exact
    double zirWeighted[kVectorSize];  // computed u0 vs exact
    double impulseSynth[kVectorSize];
    double impulseWeighted[kVectorSize];
};

// Computes G, v, t and h, and the rounding bounds K and R.
//
// Notation: every computed value carries a hat in the comments; "true" means
// the same formula in exact arithmetic on the same stored inputs (history,
// coefficients, G and the rounded excitation e = fl(G x g), which both the
// exhaustive search and this one use). For a recursive sum of n terms, each a
// rounded product or an input, the computed result differs from the exact sum
// of the same (computed) terms by at most gamma(n) times the sum of their
// magnitudes. Errors of earlier computed samples propagate through the
// recursions with the magnitudes of the coefficients that multiply them.
void prepareSearch(const CodecState& state, const double input[kVectorSize], SearchSetup& out) {
    const WeightingState& w = state.weighting;
    const double* a = state.synth.synthCoeffs;
    const double* yHist = state.synth.synthHistory + 115;  // y[-50..-1] are the memory
    const double* dHist = w.decodedHistory + 10;
    const double* uHist = w.weightedDecoded + 10;
    const double* zc = w.zeroCoeffs;
    const double* pc = w.poleCoeffs;
    const ShapeTable& shapes = shapeTable();

    out.gain = predictExcitationGain(state.gain);
    const double G = out.gain;

    // Weighted input, as weightedError computes it.
    {
        double s[15], v[15];
        std::memcpy(s, w.inputHistory + 50, 10 * sizeof(double));
        std::memcpy(v, w.weightedInput, 10 * sizeof(double));
        for (int k = 0; k < kVectorSize; ++k) s[10 + k] = input[k];
        weightVector(w, s + 10, v + 10);
        for (int k = 0; k < kVectorSize; ++k) out.weightedInput[k] = v[10 + k];
    }

    // The synthesis sums have 51 terms and the weighting sums 21, each term
    // rounded at most once per operation it passes through; the factors are
    // taken twice as large as that count for margin.
    const double g51 = gamma(102);
    const double g21 = gamma(42);
    const double g5 = gamma(10);
    Bounds b{};

    // Zero-input response of the synthesis filter (y0) with its bound, and the
    // magnitude of its history part (needed for the exact path's bound).
    // The history part sum_{i > k} a_i y[k - i] is summed for the five
    // samples side by side; the bound holds for any order of summation.
    double y0[kVectorSize], histMag[kVectorSize];
    double histSum[kVectorSize] = {0.0, 0.0, 0.0, 0.0, 0.0};
    double histAbs[kVectorSize] = {0.0, 0.0, 0.0, 0.0, 0.0};
    for (int i = 1; i < kVectorSize; ++i)
        for (int k = 0; k < i; ++k) {
            const double term = a[i] * yHist[k - i];
            histSum[k] = histSum[k] + term;
            histAbs[k] = histAbs[k] + std::fabs(term);
        }
    for (int i = kVectorSize; i <= 50; ++i)
        for (int k = 0; k < kVectorSize; ++k) {
            const double term = a[i] * yHist[k - i];
            histSum[k] = histSum[k] + term;
            histAbs[k] = histAbs[k] + std::fabs(term);
        }
    for (int k = 0; k < kVectorSize; ++k) {
        const double hist = histSum[k], mag = histAbs[k];
        double inner = 0.0, innerMag = 0.0, prop = 0.0;
        for (int i = 1; i <= k; ++i) {
            inner = inner + a[i] * y0[k - i];
            innerMag = innerMag + std::fabs(a[i] * y0[k - i]);
            prop = prop + std::fabs(a[i]) * b.zirSynth[k - i];
        }
        y0[k] = -(hist + inner);
        histMag[k] = mag;
        b.zirSynth[k] = g51 * (mag + innerMag) + prop;
    }
    // Its weighting with the decoded-signal memories gives u0; t = v - u0.
    double u0[kVectorSize];
    for (int n = 0; n < kVectorSize; ++n) {
        double v = y0[n], mag = std::fabs(y0[n]), prop = b.zirSynth[n];
        for (int i = 1; i <= 10; ++i) {
            const double d = n - i >= 0 ? y0[n - i] : dHist[n - i];
            v = v + zc[i] * d;
            mag = mag + std::fabs(zc[i] * d);
            if (n - i >= 0) prop = prop + std::fabs(zc[i]) * b.zirSynth[n - i];
        }
        for (int i = 1; i <= 10; ++i) {
            const double u = n - i >= 0 ? u0[n - i] : uHist[n - i];
            v = v - pc[i] * u;
            mag = mag + std::fabs(pc[i] * u);
            if (n - i >= 0) prop = prop + std::fabs(pc[i]) * b.zirWeighted[n - i];
        }
        u0[n] = v;
        b.zirWeighted[n] = g21 * mag + prop;
    }
    double targetBound[kVectorSize];
    for (int n = 0; n < kVectorSize; ++n) {
        out.target[n] = out.weightedInput[n] - u0[n];
        // |t^ - t| <= |u0^ - u0| + u |v - u0^|, and |v - u0^| <= |t^| / (1 - u).
        targetBound[n] = b.zirWeighted[n] + kUnit * std::fabs(out.target[n]) * (1.0 + 2.0 * kUnit);
    }

    // Zero-state impulse responses: synthesis (hy), then weighting (hu).
    double hy[kVectorSize], hu[kVectorSize];
    for (int k = 0; k < kVectorSize; ++k) {
        double v = k == 0 ? 1.0 : 0.0, mag = 0.0, prop = 0.0;
        for (int i = 1; i <= k; ++i) {
            v = v - a[i] * hy[k - i];
            mag = mag + std::fabs(a[i] * hy[k - i]);
            prop = prop + std::fabs(a[i]) * b.impulseSynth[k - i];
        }
        hy[k] = v;
        b.impulseSynth[k] = g51 * mag + prop;
    }
    for (int n = 0; n < kVectorSize; ++n) {
        double v = hy[n], mag = std::fabs(hy[n]), prop = b.impulseSynth[n];
        for (int i = 1; i <= n; ++i) {
            v = v + zc[i] * hy[n - i];
            mag = mag + std::fabs(zc[i] * hy[n - i]);
            prop = prop + std::fabs(zc[i]) * b.impulseSynth[n - i];
        }
        for (int i = 1; i <= n; ++i) {
            v = v - pc[i] * hu[n - i];
            mag = mag + std::fabs(pc[i] * hu[n - i]);
            prop = prop + std::fabs(pc[i]) * b.impulseWeighted[n - i];
        }
        hu[n] = v;
        b.impulseWeighted[n] = g21 * mag + prop;
    }
    for (int n = 0; n < kVectorSize; ++n) out.impulse[n] = hu[n];

    // Uniform magnitudes over all codewords: |e_m| <= Emax_m, |G g| <= Gg.
    const double maxGain = 2.763427734375;
    const double gainBound = G * maxGain * (1.0 + kUnit);
    double eMax[kVectorSize];
    for (int m = 0; m < kVectorSize; ++m) eMax[m] = G * maxGain * shapes.maxMagnitude[m] * (1.0 + kUnit);

    // K: the fast path's vector F = (G g)^ w^ - t^, against the true D = u - v.
    //   |w^_n - (H x)_n| <= omega_n  (impulse-response error and the rounding
    //                                 of the five-term convolution)
    //   |(G g)^ - G g| <= u |G g|
    //   e = G g x (1 + delta): the true D carries H (e - G g x), at most
    //   u sum_m |H_nm| Emax_m
    //   |t^_n - t_n| <= targetBound_n
    double kappaSq = 0.0;
    for (int n = 0; n < kVectorSize; ++n) {
        double omega = 0.0, wBar = 0.0, roundedExcitation = 0.0;
        for (int m = 0; m <= n; ++m) {
            const double xm = shapes.maxMagnitude[m];
            omega = omega + xm * (b.impulseWeighted[n - m] + g5 * std::fabs(hu[n - m]));
            wBar = wBar + std::fabs(hu[n - m]) * xm;
            roundedExcitation = roundedExcitation + (std::fabs(hu[n - m]) + b.impulseWeighted[n - m]) * eMax[m];
        }
        wBar = wBar * (1.0 + g5);
        const double kappa = kUnit * gainBound * wBar + gainBound * (1.0 + kUnit) * omega +
                             targetBound[n] + kUnit * roundedExcitation;
        kappaSq = kappaSq + kappa * kappa;
    }

    // R: the exhaustive search's computed difference D^ against the true D.
    // Upper bounds of the true samples for any codeword:
    //   |y_k| <= |y0^_k| + err(y0_k) + sum_m (|hy^| + err(hy)) Emax_m, likewise u.
    double yBar[kVectorSize], uBar[kVectorSize];
    for (int n = 0; n < kVectorSize; ++n) {
        double ys = std::fabs(y0[n]) + b.zirSynth[n];
        double us = std::fabs(u0[n]) + b.zirWeighted[n];
        for (int m = 0; m <= n; ++m) {
            ys = ys + (std::fabs(hy[n - m]) + b.impulseSynth[n - m]) * eMax[m];
            us = us + (std::fabs(hu[n - m]) + b.impulseWeighted[n - m]) * eMax[m];
        }
        yBar[n] = ys;
        uBar[n] = us;
    }
    // Synthesis: |y^_k - y_k| <= g51 M_k + sum_{i<=k} |a_i| eps_{k-i}, with
    // M_k = |e_k| + sum_i |a_i y^_{k-i}| bounded through yBar and eps.
    double eps[kVectorSize], eta[kVectorSize];
    for (int k = 0; k < kVectorSize; ++k) {
        double mk = eMax[k] + histMag[k], prop = 0.0;
        for (int i = 1; i <= k; ++i) {
            mk = mk + std::fabs(a[i]) * (yBar[k - i] + eps[k - i]);
            prop = prop + std::fabs(a[i]) * eps[k - i];
        }
        eps[k] = g51 * mk + prop;
    }
    // Weighting: |u^_n - u_n| <= g21 N_n + propagated errors of y^ and u^.
    double rhoSq = 0.0;
    for (int n = 0; n < kVectorSize; ++n) {
        double nn = yBar[n] + eps[n], prop = eps[n];
        for (int i = 1; i <= 10; ++i) {
            if (n - i >= 0) {
                nn = nn + std::fabs(zc[i]) * (yBar[n - i] + eps[n - i]) + std::fabs(pc[i]) * (uBar[n - i] + eta[n - i]);
                prop = prop + std::fabs(zc[i]) * eps[n - i] + std::fabs(pc[i]) * eta[n - i];
            } else {
                nn = nn + std::fabs(zc[i] * dHist[n - i]) + std::fabs(pc[i] * uHist[n - i]);
            }
        }
        eta[n] = g21 * nn + prop;
        // D^_n = fl(u^_n - v_n): one more rounding of a value at most uBar + |v| + eta.
        const double rho = eta[n] + kUnit * (uBar[n] + std::fabs(out.weightedInput[n]) + eta[n]) * (1.0 + 2.0 * kUnit);
        rhoSq = rhoSq + rho * rho;
    }

    // The bounds above are themselves computed in floating point; the margin
    // covers their own rounding many times over, and the tiny absolute term
    // covers gradual underflow.
    out.fastBound = std::sqrt(kappaSq) * (1.0 + 1e-9) + 1e-290;
    out.exactBound = std::sqrt(rhoSq) * (1.0 + 1e-9) + 1e-290;
}

// Correlation with the target and energy of w = H x for every shape, then
// P = (|t|^2 - 2 (G g) <t, w>) + (G g)^2 |w|^2 for every gain. The loops run
// over the shapes innermost, so every shape's sums keep the order the bounds
// assume. The same code is compiled for the baseline (which the compiler may
// vectorise for SSE2) and for AVX2 (simd_kernels.h); each computes every lane
// exactly as the scalar instructions would.
__attribute__((always_inline)) inline void scoreCodewordsBody(const double* h, const double* tv, double gain,
                                                              FastSearchCache& cache, FastScores& out) {
    const CodecTables& t = codecTables();
    const ShapeTable& shapes = shapeTable();
    // The filtered shapes and their energies depend on h alone.
    if (cache.valid != 1 || std::memcmp(cache.impulse, h, sizeof cache.impulse) != 0) {
        auto& wv = cache.filteredShapes;
        for (int n = 0; n < kVectorSize; ++n) {
            for (int s = 0; s < kShapes; ++s) wv[n][s] = h[n] * shapes.byPosition[0][s];
            for (int m = 1; m <= n; ++m)
                for (int s = 0; s < kShapes; ++s) wv[n][s] = wv[n][s] + h[n - m] * shapes.byPosition[m][s];
        }
        for (int s = 0; s < kShapes; ++s) cache.shapeEnergy[s] = wv[0][s] * wv[0][s];
        for (int n = 1; n < kVectorSize; ++n)
            for (int s = 0; s < kShapes; ++s) cache.shapeEnergy[s] = cache.shapeEnergy[s] + wv[n][s] * wv[n][s];
        std::memcpy(cache.impulse, h, sizeof cache.impulse);
        cache.valid = 1;
    }
    const auto& wv = cache.filteredShapes;
    const double* energy = cache.shapeEnergy;
    double corr[kShapes];
    for (int s = 0; s < kShapes; ++s) corr[s] = tv[0] * wv[0][s];
    for (int n = 1; n < kVectorSize; ++n)
        for (int s = 0; s < kShapes; ++s) corr[s] = corr[s] + tv[n] * wv[n][s];
    double targetEnergy = tv[0] * tv[0];
    for (int n = 1; n < kVectorSize; ++n) targetEnergy = targetEnergy + tv[n] * tv[n];

    // Gains 4..7 are the exact negatives of gains 0..3, so (G g)^ and the
    // product with the correlation only change sign: T - (-x) is T + x.
    for (int s = 0; s < kShapes; ++s) {
        out.lowest[s] = std::numeric_limits<double>::infinity();
    }
    double total[kShapes];
    for (int s = 0; s < kShapes; ++s) total[s] = 0.0;
    for (int g = 0; g < kGains / 2; ++g) {
        const double scaled = gain * t.gainCodebook[g];
        const double gg = scaled * scaled;
        const double g2 = 2.0 * scaled;
        for (int s = 0; s < kShapes; ++s) {
            const double x = g2 * corr[s];
            const double y = gg * energy[s];
            const double plus = (targetEnergy - x) + y;
            const double minus = (targetEnergy + x) + y;
            out.score[g][s] = plus;
            out.score[g + 4][s] = minus;
            const double low = plus < minus ? plus : minus;
            out.lowest[s] = low < out.lowest[s] ? low : out.lowest[s];
            total[s] = (total[s] + plus) + minus;
        }
    }
    double best = out.lowest[0], sum = 0.0, maxEnergy = energy[0];
    for (int s = 0; s < kShapes; ++s) {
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
    double y[55];
    std::memcpy(y, state.synth.synthHistory + 65, 50 * sizeof(double));
    synthesizeVector(state.synth.synthCoeffs, e, y + 50);
    double d[15], u[15];
    std::memcpy(d, w.decodedHistory, 10 * sizeof(double));
    std::memcpy(u, w.weightedDecoded, 10 * sizeof(double));
    for (int k = 0; k < kVectorSize; ++k) d[10 + k] = y[50 + k];
    weightVector(w, d + 10, u + 10);
    return weightedRms(u + 10, setup.weightedInput);
}

}  // namespace

const ShapeTable& shapeTable() {
    static const ShapeTable table = [] {
        ShapeTable st{};
        const CodecTables& t = codecTables();
        for (int s = 0; s < kShapes; ++s)
            for (int k = 0; k < kVectorSize; ++k) {
                st.byPosition[k][s] = t.shapeCodebook[s][k];
                st.maxMagnitude[k] = std::fmax(st.maxMagnitude[k], std::fabs(t.shapeCodebook[s][k]));
            }
        return st;
    }();
    return table;
}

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
    const double targetEnergy = scores.targetEnergy;
    const double best = scores.best;
    const double maxEnergy = scores.maxEnergy;
    const double scoreSum = scores.sum;
    const auto& score = scores.score;
    const auto& lowest = scores.lowest;

    // The candidate threshold. For a codeword c let D be the true weighted
    // difference, F = (G g)^ w^ - t^ the vector the fast score stands for, and
    // D^ the difference the exhaustive search computes.
    //  - |F - D| <= K and |D^ - D| <= R for every codeword (prepareSearch).
    //  - |P^ - |F|^2| <= Phi = gamma(12) (|t^| + max|(G g)^| |w^|)^2: the three
    //    five-term dot products and the expansion's five roundings.
    // Hence sqrt(max(P^ - Phi, 0)) - K - R <= |D^| <= sqrt(P^ + Phi) + K + R.
    // The exhaustive search's error is fl(sqrt(Q)) with 5 Q = |D^|^2 (1 + theta),
    // |theta| <= gamma(7). If |D^(c)| > lambda |D^(c0)| with
    // lambda^2 = (1 + gamma(7)) / (1 - gamma(7)) (1 + 3u)^2, then
    // Q(c) > (1 + 3u)^2 Q(c0), and after the correctly rounded square roots
    // error(c) > error(c0) strictly: c is neither the choice nor tied with it.
    // With c0 the codeword of the lowest P^, every codeword that can be the
    // choice or share its error has sqrt(max(P^ - Phi, 0)) <= X, where
    // X = lambda (sqrt(P^(c0) + Phi) + K + R) + K + R, that is P^ <= X^2 + Phi.
    const double gainBound = setup.gain * 2.763427734375 * (1.0 + kUnit);
    const double magnitude = std::sqrt(targetEnergy) + gainBound * std::sqrt(maxEnergy);
    const double phi = gamma(12) * magnitude * magnitude * (1.0 + 2.0 * gamma(5));
    const double g7 = gamma(7);
    const double lambda = std::sqrt((1.0 + g7) / (1.0 - g7)) * (1.0 + 3.0 * kUnit);
    const double kr = setup.fastBound + setup.exactBound;
    const double x = lambda * (std::sqrt(best + phi) + kr) + kr;
    double threshold = (x * x + phi) * (1.0 + 1e-9);

    // Degenerate cases go to exact scoring of every codeword: non-finite
    // values, and errors so small that underflow would void the bounds.
    const bool trustBounds = std::isfinite(threshold) && std::isfinite(scoreSum) && x > 1e-100 && x < 1e100;
    if (!trustBounds) threshold = std::numeric_limits<double>::infinity();

    // Candidates in ascending codeword order; usually there is just one.
    Codeword chosen = 0;
    Codeword candidate[kCodebookSize];
    int candidates = 0;
    for (int s = 0; s < kShapes; ++s) {
        if (trustBounds && !(lowest[s] <= threshold)) continue;
        for (int g = 0; g < kGains; ++g)
            if (!trustBounds || score[g][s] <= threshold) candidate[candidates++] = 8 * s + g;
    }
    if (candidates == 1) {
        chosen = candidate[0];
    } else {
        double bestError = static_cast<double>(1e30f);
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
