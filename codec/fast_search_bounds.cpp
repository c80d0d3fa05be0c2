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
#include <cstring>
#include <limits>

#include "fast_search.h"

namespace celpkit::fast_search {

namespace {

// The factors of the recursive sums: the synthesis sums have kSynthesisOrder
// + 1 terms and the weighting sums 2 kWeightingOrder + 1, each term rounded at
// most once per operation it passes through; the factors are taken twice as
// large as that count for margin (likewise for the five-term convolutions).
const double g51 = gamma(2 * (kSynthesisOrder + 1));
const double g21 = gamma(2 * (2 * kWeightingOrder + 1));
const double g5 = gamma(2 * kVectorSize);

}  // namespace

void impulseResponses(const double* a, const double* zc, const double* pc, FastSearchImpulse& out) {
    const ShapeTable& shapes = shapeTable();
    for (int i = 1; i < kVectorSize; ++i) {
        out.key[i - 1] = a[i];
        out.key[kVectorSize - 1 + i - 1] = zc[i];
        out.key[2 * (kVectorSize - 1) + i - 1] = pc[i];
    }
    // Zero-state impulse responses: synthesis (hy), then weighting (hu).
    double* hy = out.hy;
    double* hu = out.hu;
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

    // Their error bounds.
    double* bs = out.synthBound;
    double* bw = out.weightedBound;
    for (int k = 0; k < kVectorSize; ++k) {
        double mag = 0.0, prop = 0.0;
        for (int i = 1; i <= k; ++i) {
            mag = mag + std::fabs(a[i] * hy[k - i]);
            prop = prop + std::fabs(a[i]) * bs[k - i];
        }
        bs[k] = g51 * mag + prop;
    }
    for (int n = 0; n < kVectorSize; ++n) {
        double mag = std::fabs(hy[n]), prop = bs[n];
        for (int i = 1; i <= n; ++i) {
            mag = mag + std::fabs(zc[i] * hy[n - i]);
            prop = prop + std::fabs(zc[i]) * bs[n - i];
        }
        for (int i = 1; i <= n; ++i) {
            mag = mag + std::fabs(pc[i] * hu[n - i]);
            prop = prop + std::fabs(pc[i]) * bw[n - i];
        }
        bw[n] = g21 * mag + prop;
    }

    // The sums over the excitation positions that the bounds of every vector
    // scale by the gain (searchBounds), per output sample n, with x_m the
    // largest shape magnitude at position m:
    //   omega_n                = sum_m x_m (err(hu_{n-m}) + g5 |hu_{n-m}|)
    //   filteredMagnitude_n    = (1 + g5) sum_m |hu_{n-m}| x_m
    //   excitationWeighted_n   = sum_m (|hu_{n-m}| + err(hu_{n-m})) x_m
    //   excitationSynth_n      = sum_m (|hy_{n-m}| + err(hy_{n-m})) x_m
    for (int n = 0; n < kVectorSize; ++n) {
        double omega = 0.0, wBar = 0.0, weighted = 0.0, synth = 0.0;
        for (int m = 0; m <= n; ++m) {
            const double xm = shapes.maxMagnitude[m];
            omega = omega + xm * (bw[n - m] + g5 * std::fabs(hu[n - m]));
            wBar = wBar + std::fabs(hu[n - m]) * xm;
            weighted = weighted + (std::fabs(hu[n - m]) + bw[n - m]) * xm;
            synth = synth + (std::fabs(hy[n - m]) + bs[n - m]) * xm;
        }
        out.omega[n] = omega;
        out.filteredMagnitude[n] = wBar * (1.0 + g5);
        out.excitationWeighted[n] = weighted;
        out.excitationSynth[n] = synth;
    }
}

bool sameImpulseKey(const FastSearchImpulse& cached, const double* a, const double* zc, const double* pc) {
    return std::memcmp(cached.key, a + 1, (kVectorSize - 1) * sizeof(double)) == 0 &&
           std::memcmp(cached.key + (kVectorSize - 1), zc + 1, (kVectorSize - 1) * sizeof(double)) == 0 &&
           std::memcmp(cached.key + 2 * (kVectorSize - 1), pc + 1, (kVectorSize - 1) * sizeof(double)) == 0;
}

void searchBounds(const CodecState& state, const SearchResponses& r, const FastSearchImpulse& imp,
                  SearchSetup& out, const SearchSide* side) {
    const WeightingState& w = state.weighting;
    const double* a = state.synth.synthCoeffs;
    const double* dHist = decodedOrigin(w);
    const double* uHist = weightedDecodedOrigin(w);
    const double* zc = w.zeroCoeffs;
    const double* pc = w.poleCoeffs;
    const double* y0 = r.y0;
    const double* u0 = r.u0;
    const ShapeTable& shapes = shapeTable();
    const double G = out.gain;

    // The weighting's terms on the memories d[-10..-1], u[-10..-1], which
    // several bounds below share: H_n = sum_{i > n} |zc_i d_{n-i}| + |pc_i u_{n-i}|.
    double historyMag[kVectorSize];
    for (int n = 0; n < kVectorSize; ++n) {
        double h = 0.0;
        for (int i = n + 1; i <= kWeightingOrder; ++i)
            h = h + std::fabs(zc[i] * dHist[n - i]) + std::fabs(pc[i] * uHist[n - i]);
        historyMag[n] = h;
    }

    // The zero-input synthesis y0: its error bound, from the magnitude of its
    // history part (formed with y0; the bound holds for any order of
    // summation) and of its inner terms.
    double zirSynth[kVectorSize], zirWeighted[kVectorSize];
    const double* histMag = r.y0HistoryMagnitude;
    // (Here and below the recursions add the term of the newest sample last,
    // so that each bound waits for the one before it only briefly; the sums
    // are of magnitudes, bounds in any order.)
    for (int k = 0; k < kVectorSize; ++k) {
        double innerMag = 0.0;
        for (int i = 1; i <= k; ++i) innerMag = innerMag + std::fabs(a[i] * y0[k - i]);
        double bound = g51 * (histMag[k] + innerMag);
        for (int i = k; i >= 1; --i) bound = bound + std::fabs(a[i]) * zirSynth[k - i];
        zirSynth[k] = bound;
    }
    // u0, the weighting of y0 with the decoded-signal memories.
    for (int n = 0; n < kVectorSize; ++n) {
        double mag = std::fabs(y0[n]) + historyMag[n], synthProp = zirSynth[n];
        for (int i = 1; i <= n; ++i) {
            mag = mag + std::fabs(zc[i] * y0[n - i]) + std::fabs(pc[i] * u0[n - i]);
            synthProp = synthProp + std::fabs(zc[i]) * zirSynth[n - i];
        }
        double bound = g21 * mag + synthProp;
        for (int i = n; i >= 1; --i) bound = bound + std::fabs(pc[i]) * zirWeighted[n - i];
        zirWeighted[n] = bound;
    }
    runPiece(side);
    double targetBound[kVectorSize];
    for (int n = 0; n < kVectorSize; ++n) {
        // |t^ - t| <= |u0^ - u0| + u |v - u0^|, and |v - u0^| <= |t^| / (1 - u).
        targetBound[n] = zirWeighted[n] + kUnit * std::fabs(out.target[n]) * (1.0 + 2.0 * kUnit);
    }

    // Uniform magnitudes over all codewords: |e_m| <= Emax_m = Gg x_m,
    // |G g| <= Gg. The sums over m that multiply Emax_m are formed once per
    // filter (impulseResponses) and scaled here by Gg: a few more roundings
    // of positive values, which the margin at the end covers.
    const double maxGain = largestGain();
    const double gainBound = G * maxGain * (1.0 + kUnit);
    double eMax[kVectorSize];
    for (int m = 0; m < kVectorSize; ++m) eMax[m] = gainBound * shapes.maxMagnitude[m];

    // K: the fast path's vector F = (G g)^ w^ - t^, against the true D = u - v.
    //   |w^_n - (H x)_n| <= omega_n  (impulse-response error and the rounding
    //                                 of the five-term convolution)
    //   |(G g)^ - G g| <= u |G g|
    //   e = G g x (1 + delta): the true D carries H (e - G g x), at most
    //   u sum_m |H_nm| Emax_m
    //   |t^_n - t_n| <= targetBound_n
    double kappaSq = 0.0;
    for (int n = 0; n < kVectorSize; ++n) {
        const double kappa = kUnit * gainBound * imp.filteredMagnitude[n] + gainBound * (1.0 + kUnit) * imp.omega[n] +
                             targetBound[n] + kUnit * (gainBound * imp.excitationWeighted[n]);
        kappaSq = kappaSq + kappa * kappa;
    }

    runPiece(side);
    // R: the exhaustive search's computed difference D^ against the true D.
    // Upper bounds of the true samples for any codeword:
    //   |y_k| <= |y0^_k| + err(y0_k) + sum_m (|hy^| + err(hy)) Emax_m, likewise u.
    double yBar[kVectorSize], uBar[kVectorSize];
    for (int n = 0; n < kVectorSize; ++n) {
        yBar[n] = (std::fabs(y0[n]) + zirSynth[n]) + gainBound * imp.excitationSynth[n];
        uBar[n] = (std::fabs(u0[n]) + zirWeighted[n]) + gainBound * imp.excitationWeighted[n];
    }
    // Synthesis: |y^_k - y_k| <= g51 M_k + sum_{i<=k} |a_i| eps_{k-i}, with
    // M_k = |e_k| + sum_i |a_i y^_{k-i}| bounded through yBar and eps.
    double eps[kVectorSize], eta[kVectorSize];
    // With (yBar + eps) g51 + eps = yBar g51 + eps (1 + g51):
    //   eps_k = g51 (Emax_k + histMag_k + sum_i |a_i| yBar_{k-i}) + (1 + g51) sum_i |a_i| eps_{k-i}.
    const double g51Up = 1.0 + g51;
    for (int k = 0; k < kVectorSize; ++k) {
        double mk = eMax[k] + histMag[k];
        for (int i = 1; i <= k; ++i) mk = mk + std::fabs(a[i]) * yBar[k - i];
        double bound = g51 * mk;
        for (int i = k; i >= 1; --i) bound = bound + (g51Up * std::fabs(a[i])) * eps[k - i];
        eps[k] = bound;
    }
    // Weighting: |u^_n - u_n| <= g21 N_n + propagated errors of y^ and u^.
    double rhoSq = 0.0;
    // Likewise eta_n = g21 (yBar_n + eps_n + H_n + sum_i |zc_i| (yBar + eps)_{n-i} + |pc_i| uBar_{n-i})
    //   + eps_n + sum_i |zc_i| eps_{n-i} + (1 + g21) sum_i |pc_i| eta_{n-i}.
    const double g21Up = 1.0 + g21;
    for (int n = 0; n < kVectorSize; ++n) {
        double nn = yBar[n] + eps[n] + historyMag[n], prop = eps[n];
        for (int i = 1; i <= n; ++i) {
            nn = nn + std::fabs(zc[i]) * (yBar[n - i] + eps[n - i]) + std::fabs(pc[i]) * uBar[n - i];
            prop = prop + std::fabs(zc[i]) * eps[n - i];
        }
        double bound = g21 * nn + prop;
        for (int i = n; i >= 1; --i) bound = bound + (g21Up * std::fabs(pc[i])) * eta[n - i];
        eta[n] = bound;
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
    // values, and errors so small that underflow would void the bounds. The
    // scores are finite when T, |x| <= 2 Gg sum|c| and y <= Gg^2 max|w|^2 are
    // all at most 1e300 (a comparison with a value that is not a number
    // fails, and one in c makes the sum not a number).
    const bool scoresFinite = scores.targetEnergy <= 1e300 && (2.0 * gainBound) * scores.corrMagnitude <= 1e300 &&
                              (gainBound * gainBound) * scores.maxEnergy <= 1e300;
    trustBounds = std::isfinite(threshold) && scoresFinite && x > 1e-100 && x < 1e100;
    return trustBounds ? threshold : std::numeric_limits<double>::infinity();
}

}  // namespace celpkit::fast_search
