// The fast search's rounding argument: rigorous bounds on how far the fast
// scores and the exhaustive search's errors can each be from the exact
// values, and the candidate threshold that follows from them. Every codeword
// whose fast score is above the threshold provably neither is the exhaustive
// search's choice nor ties with it (fast_search.cpp scores the others exactly).
//
// Notation: every computed value carries a hat in the comments; "true" means
// the same formula in exact arithmetic on the same stored inputs (history,
// coefficients, G and the rounded excitation e = fl(G x g), which both the
// exhaustive search and the fast one use). For a recursive sum of n terms,
// each a rounded product or an input, the computed result differs from the
// exact sum of the same (computed) terms by at most gamma(n) times the sum of
// their magnitudes. Errors of earlier computed samples propagate through the
// recursions with the magnitudes of the coefficients that multiply them.
#include <cmath>
#include <limits>

#include "fast_search.h"

namespace celpkit::fast_search {
namespace {

// Error bounds of the codeword-independent quantities, componentwise.
struct Bounds {
    double zirSynth[kVectorSize];     // computed zero-input synthesis vs exact
    double zirWeighted[kVectorSize];  // computed u0 vs exact
    double impulseSynth[kVectorSize];
    double impulseWeighted[kVectorSize];
};

}  // namespace

void searchBounds(const CodecState& state, const SearchResponses& r, SearchSetup& out) {
    const WeightingState& w = state.weighting;
    const double* a = state.synth.synthCoeffs;
    const double* dHist = decodedOrigin(w);
    const double* uHist = weightedDecodedOrigin(w);
    const double* zc = w.zeroCoeffs;
    const double* pc = w.poleCoeffs;
    const double* y0 = r.y0;
    const double* u0 = r.u0;
    const double* hy = r.hy;
    const double* hu = r.hu;
    const ShapeTable& shapes = shapeTable();
    const double G = out.gain;

    // The synthesis sums have kSynthesisOrder + 1 terms and the weighting sums
    // 2 kWeightingOrder + 1, each term rounded at most once per operation it
    // passes through; the factors are taken twice as large as that count for
    // margin (likewise for the five-term convolutions).
    const double g51 = gamma(2 * (kSynthesisOrder + 1));
    const double g21 = gamma(2 * (2 * kWeightingOrder + 1));
    const double g5 = gamma(2 * kVectorSize);
    Bounds b{};

    // The zero-input synthesis y0: its error bound, from the magnitude of its
    // history part (formed with y0; the bound holds for any order of
    // summation) and of its inner terms.
    const double* histMag = r.y0HistoryMagnitude;
    for (int k = 0; k < kVectorSize; ++k) {
        double innerMag = 0.0, prop = 0.0;
        for (int i = 1; i <= k; ++i) {
            innerMag = innerMag + std::fabs(a[i] * y0[k - i]);
            prop = prop + std::fabs(a[i]) * b.zirSynth[k - i];
        }
        b.zirSynth[k] = g51 * (histMag[k] + innerMag) + prop;
    }
    // u0, the weighting of y0 with the decoded-signal memories.
    for (int n = 0; n < kVectorSize; ++n) {
        double mag = std::fabs(y0[n]), prop = b.zirSynth[n];
        for (int i = 1; i <= kWeightingOrder; ++i) {
            const double d = n - i >= 0 ? y0[n - i] : dHist[n - i];
            mag = mag + std::fabs(zc[i] * d);
            if (n - i >= 0) prop = prop + std::fabs(zc[i]) * b.zirSynth[n - i];
        }
        for (int i = 1; i <= kWeightingOrder; ++i) {
            const double u = n - i >= 0 ? u0[n - i] : uHist[n - i];
            mag = mag + std::fabs(pc[i] * u);
            if (n - i >= 0) prop = prop + std::fabs(pc[i]) * b.zirWeighted[n - i];
        }
        b.zirWeighted[n] = g21 * mag + prop;
    }
    double targetBound[kVectorSize];
    for (int n = 0; n < kVectorSize; ++n) {
        // |t^ - t| <= |u0^ - u0| + u |v - u0^|, and |v - u0^| <= |t^| / (1 - u).
        targetBound[n] = b.zirWeighted[n] + kUnit * std::fabs(out.target[n]) * (1.0 + 2.0 * kUnit);
    }

    // The zero-state impulse responses hy (synthesis) and hu (then weighting).
    for (int k = 0; k < kVectorSize; ++k) {
        double mag = 0.0, prop = 0.0;
        for (int i = 1; i <= k; ++i) {
            mag = mag + std::fabs(a[i] * hy[k - i]);
            prop = prop + std::fabs(a[i]) * b.impulseSynth[k - i];
        }
        b.impulseSynth[k] = g51 * mag + prop;
    }
    for (int n = 0; n < kVectorSize; ++n) {
        double mag = std::fabs(hy[n]), prop = b.impulseSynth[n];
        for (int i = 1; i <= n; ++i) {
            mag = mag + std::fabs(zc[i] * hy[n - i]);
            prop = prop + std::fabs(zc[i]) * b.impulseSynth[n - i];
        }
        for (int i = 1; i <= n; ++i) {
            mag = mag + std::fabs(pc[i] * hu[n - i]);
            prop = prop + std::fabs(pc[i]) * b.impulseWeighted[n - i];
        }
        b.impulseWeighted[n] = g21 * mag + prop;
    }

    // Uniform magnitudes over all codewords: |e_m| <= Emax_m, |G g| <= Gg.
    const double maxGain = largestGain();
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
        for (int i = 1; i <= kWeightingOrder; ++i) {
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

double candidateThreshold(const SearchSetup& setup, const FastScores& scores, bool& trustBounds) {
    // For a codeword c let D be the true weighted difference, F = (G g)^ w^ - t^
    // the vector the fast score stands for, and D^ the difference the
    // exhaustive search computes.
    //  - |F - D| <= K and |D^ - D| <= R for every codeword (searchBounds).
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
    const double gainBound = setup.gain * largestGain() * (1.0 + kUnit);
    const double magnitude = std::sqrt(scores.targetEnergy) + gainBound * std::sqrt(scores.maxEnergy);
    const double phi = gamma(12) * magnitude * magnitude * (1.0 + 2.0 * gamma(5));
    const double g7 = gamma(7);
    const double lambda = std::sqrt((1.0 + g7) / (1.0 - g7)) * (1.0 + 3.0 * kUnit);
    const double kr = setup.fastBound + setup.exactBound;
    const double x = lambda * (std::sqrt(scores.best + phi) + kr) + kr;
    const double threshold = (x * x + phi) * (1.0 + 1e-9);

    // Degenerate cases go to exact scoring of every codeword: non-finite
    // values, and errors so small that underflow would void the bounds.
    trustBounds = std::isfinite(threshold) && std::isfinite(scores.sum) && x > 1e-100 && x < 1e100;
    return trustBounds ? threshold : std::numeric_limits<double>::infinity();
}

}  // namespace celpkit::fast_search
