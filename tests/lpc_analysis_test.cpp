// The Levinson-Durbin recursion and the hybrid-window autocorrelation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "codec_internal.h"
#include "lpc_analysis.h"
#include "simd_kernels.h"

using namespace celpkit;

namespace {

constexpr double kSentinel = 123.456;

bool sameBits(const double* a, const double* b, int count) { return std::memcmp(a, b, count * sizeof(double)) == 0; }

// Arbitrary coefficients, including a[0] != 1, a negative zero and a NaN, so
// that a restore has to be a bit-for-bit copy.
std::vector<double> arbitraryCoeffs(int order) {
    std::vector<double> a(order + 1);
    for (int j = 0; j <= order; ++j) a[j] = 0.37 * j - 2.0 + 1.0 / (j + 3);
    a[0] = 7.5;
    if (order >= 2) a[2] = -0.0;
    if (order >= 3) a[3] = std::nan("");
    return a;
}

}  // namespace

TEST(LevinsonDurbin, FailuresLeaveTheCoefficientsAlone) {
    struct Case {
        const char* what;
        std::vector<double> r;
        int32_t status;
        int reflectionsWritten;          // k[1..n] written
        std::vector<double> reflections; // their expected values
    };
    const Case cases[] = {
        {"r0 zero", {0.0, 0.5, 0.25, 0.1}, 1, 0, {}},
        {"r0 negative", {-1.0, 0.5, 0.25, 0.1}, 1, 0, {}},
        {"r0 negative zero", {-0.0, 0.0, 0.0, 0.0}, 1, 0, {}},
        {"r1 = r0: error zero at order 1", {2.0, 2.0, 1.0, 0.5}, 2, 1, {-1.0}},
        {"r1 > r0: error negative at order 1", {1.0, -1.5, 0.0, 0.0}, 2, 1, {1.5}},
        // Order 1: k1 = 0, E = 1. Order 2: s = 1, k2 = -1, E = 1 - 1 = 0.
        {"error zero at order 2", {1.0, 0.0, 1.0, 0.3}, 2, 2, {-0.0, -1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int order = static_cast<int>(c.r.size()) - 1;
        std::vector<double> a = arbitraryCoeffs(order);
        const std::vector<double> before = a;
        std::vector<double> k(order, kSentinel);
        int32_t status = -99;
        levinsonDurbin(c.r.data(), order, a.data(), k.data(), status);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(sameBits(a.data(), before.data(), order + 1));
        for (int i = 0; i < order; ++i) {
            if (i < c.reflectionsWritten) EXPECT_EQ(k[i], c.reflections[i]) << "k[" << i + 1 << "]";
            else EXPECT_EQ(k[i], kSentinel) << "k[" << i + 1 << "] must not be written";
        }
    }
}

TEST(LevinsonDurbin, Successes) {
    // Order 1: only the first step runs; a[1] = k[1] = -r1/r0 and a[0] becomes 1.
    {
        const double r[2] = {4.0, 1.0};
        std::vector<double> a = arbitraryCoeffs(1);
        double k[1] = {kSentinel};
        int32_t status = -99;
        levinsonDurbin(r, 1, a.data(), k, status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(a[0], 1.0);
        EXPECT_EQ(a[1], -0.25);
        EXPECT_EQ(k[0], -0.25);
    }
    // The autocorrelation of a first-order process: the second reflection
    // coefficient is exactly zero, the solution exact.
    {
        const double r[3] = {1.0, 0.5, 0.25};
        std::vector<double> a = arbitraryCoeffs(2);
        double k[2];
        int32_t status = -99;
        levinsonDurbin(r, 2, a.data(), k, status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(a[0], 1.0);
        EXPECT_EQ(a[1], -0.5);
        EXPECT_EQ(a[2], 0.0);
        EXPECT_EQ(k[0], -0.5);
        EXPECT_EQ(k[1], 0.0);
    }
    // Thresholds are exactly zero: a tiny positive r0 or error still passes.
    {
        const double r[2] = {1e-300, 0.0};
        double a[2] = {3.0, 3.0}, k[1];
        int32_t status = -99;
        levinsonDurbin(r, 1, a, k, status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(a[0], 1.0);
        EXPECT_EQ(a[1], -0.0);
        const double r2[2] = {1.0, 1.0 - 0x1p-52};  // E = 1 - r1^2 ~ 2^-51
        levinsonDurbin(r2, 1, a, k, status);
        EXPECT_EQ(status, 0);
    }
}

TEST(LevinsonDurbin, SolvesTheNormalEquations) {
    // A realistic autocorrelation (of a damped resonance plus noise) at the
    // orders the codec uses: on success the coefficients satisfy
    // sum_j a[j] r[|i-j|] = 0 for i = 1..M, every reflection coefficient lies
    // inside the unit circle and the last one equals a[M].
    for (int order : {10, 50}) {
        SCOPED_TRACE(order);
        std::vector<double> x(400);
        uint32_t seed = 12345;
        for (size_t n = 0; n < x.size(); ++n) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<int32_t>(seed) / 2147483648.0);
            x[n] = noise + (n >= 1 ? 1.6 * x[n - 1] : 0.0) - (n >= 2 ? 0.9 * x[n - 2] : 0.0);
        }
        std::vector<double> r(order + 1, 0.0);
        for (int lag = 0; lag <= order; ++lag)
            for (size_t n = lag; n < x.size(); ++n) r[lag] += x[n] * x[n - lag];
        r[0] *= 1.00390625;
        std::vector<double> a = arbitraryCoeffs(order), k(order);
        int32_t status = -99;
        levinsonDurbin(r.data(), order, a.data(), k.data(), status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(a[0], 1.0);
        EXPECT_EQ(k[order - 1], a[order]);
        for (double ki : k) EXPECT_LT(std::fabs(ki), 1.0);
        for (int i = 1; i <= order; ++i) {
            double s = 0.0;
            for (int j = 0; j <= order; ++j) s += a[j] * r[std::abs(i - j)];
            EXPECT_NEAR(s / r[0], 0.0, 1e-9) << "equation " << i;
        }
    }
}

TEST(LevinsonDurbin, VectorFormsAreTheRecursion) {
    // levinsonDurbinVectors in every form this build and processor have,
    // against levinsonDurbin: the same coefficient bits (left alone on
    // failure), the same reflection coefficients written, the same status.
    // Autocorrelations of resonant, noisy and white signals at every order up
    // to 50, and ones that fail at the first or at a later order.
    std::vector<std::vector<double>> cases;
    uint32_t seed = 777;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int32_t>(seed) / 2147483648.0;
    };
    for (double pole : {0.0, 0.5, 1.6, 1.95}) {
        std::vector<double> x(300);
        for (size_t n = 0; n < x.size(); ++n)
            x[n] = noise() + (n >= 1 ? pole * x[n - 1] : 0.0) - (n >= 2 && pole > 1.0 ? 0.97 * x[n - 2] : 0.0);
        std::vector<double> r(kSynthesisOrder + 1, 0.0);
        for (int lag = 0; lag <= kSynthesisOrder; ++lag)
            for (size_t n = lag; n < x.size(); ++n) r[lag] = x[n] * x[n - lag] + r[lag];
        r[0] *= 1.00390625;
        cases.push_back(r);
    }
    for (int c = 0; c < 6; ++c) {  // arbitrary values: most fail at some order
        std::vector<double> r(kSynthesisOrder + 1);
        r[0] = 1.0 + std::fabs(noise());
        for (int j = 1; j <= kSynthesisOrder; ++j) r[j] = noise() * r[0] / (1 + c);
        cases.push_back(r);
    }
    std::vector<double> constant(kSynthesisOrder + 1, 2.0);  // fails at order 1
    cases.push_back(constant);
    std::vector<double> noEnergy(kSynthesisOrder + 1, 0.25);
    noEnergy[0] = 0.0;
    cases.push_back(noEnergy);

    std::vector<KernelForm> forms;
    for (KernelForm form : {KernelForm::Plain, KernelForm::Vector, KernelForm::Avx2})
        if (kernelFormAvailable(form)) forms.push_back(form);
    int failures = 0;
    for (size_t c = 0; c < cases.size(); ++c) {
        for (int order = 1; order <= kSynthesisOrder; ++order) {
            const std::vector<double> r(cases[c].begin(), cases[c].begin() + order + 1);
            std::vector<double> a = arbitraryCoeffs(order), k(order, kSentinel);
            int32_t status = -99;
            levinsonDurbin(r.data(), order, a.data(), k.data(), status);
            failures += status != kStatusOk;
            for (KernelForm form : forms) {
                SCOPED_TRACE(std::string(kernelFormName(form)) + ", case " + std::to_string(c) + ", order " +
                             std::to_string(order));
                std::vector<double> b = arbitraryCoeffs(order), q(order, kSentinel);
                int32_t got = -99;
                levinsonDurbinVectorsForm(form, r.data(), order, b.data(), q.data(), got);
                ASSERT_EQ(got, status);
                ASSERT_TRUE(sameBits(a.data(), b.data(), order + 1));
                ASSERT_TRUE(sameBits(k.data(), q.data(), order));
            }
        }
    }
    EXPECT_GT(failures, 100);
}

namespace {

// One analysis configuration and its history.
struct Analysis {
    int nn, nu, lags;
    double decay;
    const double* window;
    std::vector<double> history;  // history[N - i] = x[-i]
    std::vector<double> rrec, r, ws;

    Analysis(int nn_, int nu_, int lags_, double decay_, const double* window_)
        : nn(nn_), nu(nu_), lags(lags_), decay(decay_), window(window_), history(nn_ + nu_ + lags_, 0.0),
          rrec(lags_ + 1, 0.0), r(lags_ + 1, kSentinel), ws(nn_ + nu_ + lags_, kSentinel) {}
    int n() const { return nn + nu + lags; }
    double& x(int i) { return history[n() - i]; }  // x[-i], i = 1..N
    void run() {
        hybridWindowAnalysis<double>(history.data() + n(), window, HybridWindowShape{lags, nn, nu}, decay, 1.00390625,
                                     ws.data(), rrec.data(), r.data());
    }
};

Analysis synthesisAnalysis() { return Analysis(35, 20, 50, 0.75, codecTables().synthWindow); }

}  // namespace

TEST(HybridWindow, GuardCases) {
    // All-zero history: every lag is zero, the highest one included.
    {
        Analysis an = synthesisAnalysis();
        an.run();
        for (double v : an.r) EXPECT_EQ(v, 0.0);
        for (double v : an.rrec) EXPECT_EQ(v, 0.0);
    }
    // Non-zero samples that span fewer than L+1 positions give R[L] = 0 even
    // though R[0] > 0; a span of exactly L+1 positions does not.
    struct Case {
        int first, last;  // non-zero from x[-first] to x[-last]
        bool highestLagZero;
    };
    const Case cases[] = {{1, 50, true}, {1, 51, false}, {30, 79, true}, {30, 80, false},
                          {40, 89, true}, {55, 105, false}, {50, 99, true}, {1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x[-" << c.first << "] .. x[-" << c.last << "]");
        Analysis an = synthesisAnalysis();
        for (int i = c.first; i <= c.last; ++i) an.x(i) = 100.0 + i;
        an.run();
        EXPECT_GT(an.r[0], 0.0);
        if (c.highestLagZero) { EXPECT_EQ(an.r[50], 0.0); }
        else { EXPECT_NE(an.r[50], 0.0); }
    }
}

TEST(HybridWindow, RecursivePartAndWhiteNoiseCorrection) {
    const double* w = codecTables().synthWindow;
    // A single sample in the non-recursive part: R[0] is its windowed square
    // times 257/256, the recursive part stays zero.
    {
        Analysis an = synthesisAnalysis();
        an.x(10) = 3.0;
        an.run();
        const double ws = 3.0 * w[9];
        EXPECT_EQ(an.ws[9], ws);
        EXPECT_EQ(an.r[0], 1.00390625 * (ws * ws));
        for (double v : an.rrec) EXPECT_EQ(v, 0.0);
    }
    // A single sample among the moving samples 36..55: it enters the recursive
    // part, which is not scaled by the white-noise correction.
    {
        Analysis an = synthesisAnalysis();
        an.x(40) = 3.0;
        an.run();
        const double ws = 3.0 * w[39];
        EXPECT_EQ(an.rrec[0], ws * ws);
        EXPECT_EQ(an.r[0], 1.00390625 * (ws * ws));
    }
    // After a signal, once every windowed sample is zero, R is the recursive
    // part alone, which shrinks by the decay at every run; R[L] stays non-zero
    // and the recursion returns the same coefficients every time.
    {
        Analysis an = synthesisAnalysis();
        // A resonance plus noise, passed through the window 20 samples at a
        // time as the decoder does.
        std::vector<double> signal(2000);
        uint32_t seed = 99;
        for (size_t n = 0; n < signal.size(); ++n) {
            seed = seed * 1664525u + 1013904223u;
            signal[n] = static_cast<int32_t>(seed) / 2147483648.0 * 100.0 + (n >= 1 ? 1.6 * signal[n - 1] : 0.0) -
                        (n >= 2 ? 0.9 * signal[n - 2] : 0.0);
        }
        for (size_t end = an.n(); end <= signal.size(); end += 20) {
            for (int i = 1; i <= an.n(); ++i) an.x(i) = signal[end - i];
            an.run();
        }
        std::fill(an.history.begin(), an.history.end(), 0.0);
        std::vector<double> previous = an.rrec;
        std::vector<double> firstCoeffs;
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(run);
            an.run();
            for (int k = 0; k <= 50; ++k) {
                EXPECT_EQ(an.rrec[k], previous[k] * 0.75) << k;
                EXPECT_EQ(an.r[k], k == 0 ? 1.00390625 * an.rrec[0] : an.rrec[k]) << k;
            }
            EXPECT_NE(an.r[50], 0.0);
            previous = an.rrec;
            std::vector<double> a(51, 0.0), k(50);
            int32_t status;
            levinsonDurbin(an.r.data(), 50, a.data(), k.data(), status);
            ASSERT_EQ(status, 0);
            if (firstCoeffs.empty()) firstCoeffs = a;
            for (int j = 0; j <= 50; ++j) EXPECT_NEAR(a[j], firstCoeffs[j], 1e-9) << j;
        }
    }
}
