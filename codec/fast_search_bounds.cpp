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
//
// The bounds are taken over the five samples of a vector at once: each
// per-sample bound is replaced by one value that bounds it at every sample
// (every formula is a sum of non-negative terms, so larger inputs give
// larger bounds), and a recursion over the samples,
//   q_k <= c + b sum_{1 <= i <= k} |p_i| q_{k-i}   (k = 0..4),
// by its solution q_k <= c (1 + b P4)^k <= c (1 + b P4)^4 with P4 = sum_{i <= 4} |p_i|
// (by induction: c + b P4 c r^(k-1) <= c r^(k-1) (1 + b P4)). A vector's
// norm is then at most sqrt(5) times the bound of its samples. Such bounds
// are looser than bounds formed sample by sample, by factors that hardly
// ever matter (the threshold stays far below the gap to the second score:
// on speech the same codewords are scored exactly), and cost a fraction.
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

// sum |c[0..N-1]| and max |x[0..N-1]|, two lanes at a time: the bounds need
// only upper bounds of the history terms' magnitudes, so the order of the
// sums is free. (A value that is not a number is dropped by the maximum; it
// reaches the zero-input response and through it the target and the
// scores, which candidateThreshold then does not trust.)
typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairBits __attribute__((vector_size(16)));

inline Pair loadMagnitudes(const double* p) {
    const PairBits noSign = {INT64_MAX, INT64_MAX};
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return (Pair)((PairBits)v & noSign);
}

template <int N>
double magnitudeSum(const double* c) {
    static_assert(N % 2 == 0);
    Pair sum = loadMagnitudes(c);
    for (int i = 2; i < N; i += 2) sum = sum + loadMagnitudes(c + i);
    return sum[0] + sum[1];
}

template <int N>
double largestMagnitude(const double* x) {
    static_assert(N % 2 == 0);
    Pair m = loadMagnitudes(x);
    for (int i = 2; i < N; i += 2) {
        const Pair v = loadMagnitudes(x + i);
        m = v > m ? v : m;
    }
    return m[1] > m[0] ? m[1] : m[0];
}

// max |x[0..n-1]| of a few values.
inline double largestOf(const double* x, int n) {
    double m = std::fabs(x[0]);
    for (int i = 1; i < n; ++i) m = std::fabs(x[i]) > m ? std::fabs(x[i]) : m;
    return m;
}

// r^4
inline double fourthPower(double r) {
    const double r2 = r * r;
    return r2 * r2;
}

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

    // Their error bounds, over the five samples at once: with Hy = max |hy|,
    // Hu = max |hu| and A4, Z4, P4 the magnitude sums of the first four
    // coefficients,
    //   err(hy_k) <= g51 sum_{i <= k} |a_i hy_{k-i}| + sum_{i <= k} |a_i| err(hy_{k-i})
    //   err(hu_n) <= g21 (|hy_n| + sum_{i <= n} |zc_i hy_{n-i}| + |pc_i hu_{n-i}|)
    //                + err(hy_n) + sum_{i <= n} |zc_i| err(hy_{n-i}) + sum_{i <= n} |pc_i| err(hu_{n-i}).
    double hyMax = std::fabs(hy[0]), huMax = std::fabs(hu[0]), A4 = 0.0, Z4 = 0.0, P4 = 0.0;
    for (int n = 1; n < kVectorSize; ++n) {
        hyMax = std::fmax(hyMax, std::fabs(hy[n]));
        huMax = std::fmax(huMax, std::fabs(hu[n]));
        A4 = A4 + std::fabs(a[n]);
        Z4 = Z4 + std::fabs(zc[n]);
        P4 = P4 + std::fabs(pc[n]);
    }
    const double synthBound = g51 * A4 * hyMax * fourthPower(1.0 + A4);
    const double weightedBound =
        (g21 * ((1.0 + Z4) * hyMax + P4 * huMax) + (1.0 + Z4) * synthBound) * fourthPower(1.0 + P4);

    // The sums over the excitation positions that the bounds of every vector
    // scale by the gain (searchBounds), bounds for every output sample n,
    // with x_m the largest shape magnitude at position m (sum_{m <= n} x_m
    // at most their sum X):
    //   omega              >= sum_m x_m (err(hu_{n-m}) + g5 |hu_{n-m}|)
    //   filteredMagnitude  >= (1 + g5) sum_m |hu_{n-m}| x_m
    //   excitationWeighted >= sum_m (|hu_{n-m}| + err(hu_{n-m})) x_m
    //   excitationSynth    >= sum_m (|hy_{n-m}| + err(hy_{n-m})) x_m
    double x = 0.0;
    for (int m = 0; m < kVectorSize; ++m) x = x + shapes.maxMagnitude[m];
    out.omega = x * (weightedBound + g5 * huMax);
    out.filteredMagnitude = (1.0 + g5) * huMax * x;
    out.excitationWeighted = (huMax + weightedBound) * x;
    out.excitationSynth = (hyMax + synthBound) * x;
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
    const double* zc = w.zeroCoeffs;
    const double* pc = w.poleCoeffs;
    const ShapeTable& shapes = shapeTable();
    const double G = out.gain;

    // The coefficients' magnitudes: all of them (A, Z, P) and the first four
    // (A4, Z4, P4), which are all that reach a sample from the samples
    // before it in the same vector.
    const double A4 = magnitudeSum<2>(a + 1) + magnitudeSum<2>(a + 3);
    const double A = A4 + magnitudeSum<kSynthesisOrder - 4>(a + 5);
    const double Z4 = magnitudeSum<2>(zc + 1) + magnitudeSum<2>(zc + 3);
    const double Z = Z4 + magnitudeSum<kWeightingOrder - 4>(zc + 5);
    const double P4 = magnitudeSum<2>(pc + 1) + magnitudeSum<2>(pc + 3);
    const double P = P4 + magnitudeSum<kWeightingOrder - 4>(pc + 5);

    // The magnitudes of the terms on the memories, for every sample: y0's
    // history part, sum_{i > k} |a_i y[k - i]| <= A max |y[-50..-1]|; and the
    // weighting's terms on d[-10..-1], u[-10..-1], which several bounds below
    // share, H = sum_{i > n} |zc_i d_{n-i}| + |pc_i u_{n-i}| <= Z max |d| + P max |u|.
    const double histMag =
        A * largestMagnitude<kSynthesisOrder>(synthesisOrigin(state.synth) - kSynthesisOrder);
    const double historyMag = Z * largestMagnitude<kWeightingMemory>(decodedOrigin(w) - kWeightingMemory) +
                              P * largestMagnitude<kWeightingMemory>(weightedDecodedOrigin(w) - kWeightingMemory);
    const double Y0 = largestOf(r.y0, kVectorSize), U0 = largestOf(r.u0, kVectorSize);

    // The zero-input synthesis y0: with the magnitude of its history part and
    // of its inner terms (sum_{i <= k} |a_i y0_{k-i}| <= A4 Y0),
    //   zirSynth_k <= g51 (histMag + A4 Y0) + sum_{i <= k} |a_i| zirSynth_{k-i}.
    const double zirSynth = g51 * (histMag + A4 * Y0) * fourthPower(1.0 + A4);
    // u0, the weighting of y0 with the decoded-signal memories:
    //   zirWeighted_n <= g21 (|y0_n| + H + sum_{i <= n} |zc_i y0_{n-i}| + |pc_i u0_{n-i}|)
    //                    + zirSynth_n + sum_{i <= n} |zc_i| zirSynth_{n-i} + sum_{i <= n} |pc_i| zirWeighted_{n-i}.
    const double zirWeighted =
        (g21 * ((1.0 + Z4) * Y0 + historyMag + P4 * U0) + (1.0 + Z4) * zirSynth) * fourthPower(1.0 + P4);
    runPiece(side);
    // |t^ - t| <= |u0^ - u0| + u |v - u0^|, and |v - u0^| <= |t^| / (1 - u).
    const double targetBound = zirWeighted + kUnit * largestOf(out.target, kVectorSize) * (1.0 + 2.0 * kUnit);

    // Uniform magnitudes over all codewords: |e_m| <= Emax_m = Gg x_m,
    // |G g| <= Gg. The sums over m that multiply Emax_m are formed once per
    // filter (impulseResponses) and scaled here by Gg: a few more roundings
    // of positive values, which the margin at the end covers.
    const double maxGain = largestGain();
    const double gainBound = G * maxGain * (1.0 + kUnit);
    const double eMax = gainBound * largestOf(shapes.maxMagnitude, kVectorSize);
    const double filteredMagnitude = imp.filteredMagnitude;
    const double omega = imp.omega;
    const double excitationWeighted = imp.excitationWeighted;
    const double excitationSynth = imp.excitationSynth;

    // K: the fast path's vector F = (G g)^ w^ - t^, against the true D = u - v.
    //   |w^_n - (H x)_n| <= omega_n  (impulse-response error and the rounding
    //                                 of the five-term convolution)
    //   |(G g)^ - G g| <= u |G g|
    //   e = G g x (1 + delta): the true D carries H (e - G g x), at most
    //   u sum_m |H_nm| Emax_m
    //   |t^_n - t_n| <= targetBound_n
    const double kappa = kUnit * gainBound * filteredMagnitude + gainBound * (1.0 + kUnit) * omega + targetBound +
                         kUnit * (gainBound * excitationWeighted);

    runPiece(side);
    // R: the exhaustive search's computed difference D^ against the true D.
    // Upper bounds of the true samples for any codeword:
    //   |y_k| <= |y0^_k| + err(y0_k) + sum_m (|hy^| + err(hy)) Emax_m, likewise u.
    const double yBar = (Y0 + zirSynth) + gainBound * excitationSynth;
    const double uBar = (U0 + zirWeighted) + gainBound * excitationWeighted;
    // Synthesis: |y^_k - y_k| <= g51 M_k + sum_{i<=k} |a_i| eps_{k-i}, with
    // M_k = |e_k| + sum_i |a_i y^_{k-i}| bounded through yBar and eps: with
    // (yBar + eps) g51 + eps = yBar g51 + eps (1 + g51),
    //   eps_k <= g51 (Emax + histMag + A4 yBar) + (1 + g51) sum_{i <= k} |a_i| eps_{k-i}.
    const double eps = g51 * (eMax + histMag + A4 * yBar) * fourthPower(1.0 + (1.0 + g51) * A4);
    // Weighting: |u^_n - u_n| <= g21 N_n + propagated errors of y^ and u^,
    //   eta_n <= g21 (yBar + eps + H + sum_{i <= n} |zc_i| (yBar + eps) + |pc_i| uBar)
    //            + eps + sum_{i <= n} |zc_i| eps + (1 + g21) sum_{i <= n} |pc_i| eta_{n-i}.
    const double eta = (g21 * ((1.0 + Z4) * (yBar + eps) + historyMag + P4 * uBar) + (1.0 + Z4) * eps) *
                       fourthPower(1.0 + (1.0 + g21) * P4);
    // D^_n = fl(u^_n - v_n): one more rounding of a value at most uBar + |v| + eta.
    const double rho =
        eta + kUnit * (uBar + largestOf(out.weightedInput, kVectorSize) + eta) * (1.0 + 2.0 * kUnit);

    // The bounds above are themselves computed in floating point; the margin
    // covers their own rounding many times over, and the tiny absolute term
    // covers gradual underflow. (sqrt(5) < 2.25.)
    out.fastBound = 2.25 * kappa * (1.0 + 1e-9) + 1e-290;
    out.exactBound = 2.25 * rho * (1.0 + 1e-9) + 1e-290;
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
