// Every compiled form of the vector kernels (codec/simd_kernels.h) against
// the plain scalar code, bit for bit, on random inputs of every scale and
// every tail length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "loss_concealment.h"
#include "simd_kernels.h"
#include "simd_reference.h"

using namespace celpkit;

namespace {

std::vector<KernelForm> availableForms() {
    std::vector<KernelForm> forms;
    for (KernelForm f : {KernelForm::Plain, KernelForm::Vector, KernelForm::Avx2})
        if (kernelFormAvailable(f)) forms.push_back(f);
    return forms;
}

// Doubles of random sign and magnitude over many binades, now and then an
// exact zero, a subnormal, a huge value or (when asked) an infinity or NaN.
struct RandomDoubles {
    std::mt19937_64 rng;
    explicit RandomDoubles(uint64_t seed) : rng(seed) {}
    double next(int spread, bool specials) {
        const uint64_t pick = rng() % 1000;
        if (pick == 0) return 0.0;
        if (pick == 1) return std::ldexp(static_cast<double>(rng() % 1000 + 1), -1070);
        if (pick == 2) return std::ldexp(1.0 + static_cast<double>(rng() % 1000), 500);
        if (specials && pick == 3) return std::numeric_limits<double>::infinity();
        if (specials && pick == 4) return -std::numeric_limits<double>::infinity();
        if (specials && pick == 5) return std::numeric_limits<double>::quiet_NaN();
        const double m = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        return std::ldexp(m, static_cast<int>(rng() % (2 * spread + 1)) - spread);
    }
};

// The same bits, except that any NaN equals any NaN: which operand's NaN an
// addition passes on depends on the order the compiler gives a commutative
// operation, in the plain code too (the codec's inputs, 16-bit samples,
// never give a NaN).
bool sameBits(const double* a, const double* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(a + i, b + i, sizeof(double)) != 0) return false;
    }
    return true;
}

TEST(SimdKernels, PreferredFormIsAvailable) {
    EXPECT_TRUE(kernelFormAvailable(preferredKernelForm())) << kernelFormName(preferredKernelForm());
#if !CELPKIT_SIMD
    EXPECT_EQ(preferredKernelForm(), KernelForm::Plain);
#endif
}

// Lag sums over every count of lags from 1 to 64 (every tail after the
// blocks of eight and four), every window start and length up to 60 and lag
// offsets up to 10, on signals of many scales.
TEST(SimdKernels, LagSumsEveryFormEveryTail) {
    RandomDoubles random(18);
    std::vector<double> ws(256);
    double expected[64], plainTemplate[64], got[64], dispatched[64];
    for (int round = 0; round < 40; ++round) {
        const int spread = round % 4 == 0 ? 2 : round % 4 == 1 ? 30 : round % 4 == 2 ? 300 : 1000;
        const bool specials = round % 8 == 7;
        for (double& v : ws) v = random.next(spread, specials);
        for (int count = 1; count <= 64; ++count)
            for (int first = 1; first <= 4; ++first)
                for (int length = (round % 5); length <= 60; length += 7) {
                    const int last = first + length - 1;
                    const int lo = (count + length + round) % 11;
                    const int hi = lo + count - 1;
                    ASSERT_LE(static_cast<size_t>(last + hi), ws.size());
                    simdreference::lagSums(ws.data(), first, last, lo, hi, expected);
                    simdreference::lagSumsTemplate(ws.data(), first, last, lo, hi, plainTemplate);
                    ASSERT_TRUE(sameBits(expected, plainTemplate, count)) << "scalar template, lags " << count;
                    for (KernelForm form : availableForms()) {
                        lagSumsDoubleForm(form, ws.data(), first, last, lo, hi, got);
                        ASSERT_TRUE(sameBits(expected, got, count))
                            << kernelFormName(form) << ": lags " << lo << ".." << hi << ", window " << first << ".."
                            << last << ", round " << round;
                    }
                    lagSumsDouble(ws.data(), first, last, lo, hi, dispatched);
                    ASSERT_TRUE(sameBits(expected, dispatched, count));
                }
    }
}

// The concealment's pitch correlations of every range of lags (every tail
// after the blocks of lags) against the lag-by-lag form, on signals of many
// scales, with a silent window and with lags whose partners are all silent.
TEST(SimdKernels, ConcealmentPitchCorrelationsEveryForm) {
    RandomDoubles random(23);
    std::vector<double> x(kConcealHistory);
    constexpr int kLags = kConcealMaxPitch - kConcealMinPitch + 1;
    double expected[kLags], got[kLags], dispatched[kLags];
    for (int round = 0; round < 12; ++round) {
        const int spread = round % 3 == 0 ? 2 : round % 3 == 1 ? 30 : 300;
        for (double& v : x) v = random.next(spread, round % 6 == 5);
        if (round == 3)  // the window silent: every correlation 0
            std::fill(x.begin() + (kConcealHistory - kConcealPitchWindow), x.end(), 0.0);
        if (round == 4)  // the partners of the longest lags all silent
            std::fill(x.begin(), x.begin() + (kConcealHistory - kConcealPitchWindow + 30), 0.0);
        for (int k = kConcealMinPitch; k <= kConcealMaxPitch; ++k)
            expected[k - kConcealMinPitch] = concealPitchCorrelation(x.data(), k);
        if (round == 3) {
            EXPECT_EQ(expected[0], 0.0);
        }
        if (round == 4) {
            EXPECT_EQ(expected[kLags - 1], 0.0);
        }
        for (int lo = kConcealMinPitch; lo <= kConcealMaxPitch; lo += 7)
            for (int hi = lo; hi <= kConcealMaxPitch; hi += hi - lo < 20 ? 1 : 13) {
                const int n = hi - lo + 1;
                for (KernelForm form : availableForms()) {
                    concealPitchCorrelationsForm(form, x.data(), lo, hi, got);
                    ASSERT_TRUE(sameBits(expected + (lo - kConcealMinPitch), got, n))
                        << kernelFormName(form) << ": lags " << lo << ".." << hi << ", round " << round;
                }
                concealPitchCorrelations(x.data(), lo, hi, dispatched);
                ASSERT_TRUE(sameBits(expected + (lo - kConcealMinPitch), dispatched, n));
            }
    }
}

bool sameScores(const FastScores& a, const FastScores& b) {
    static_assert(sizeof(FastScores) % sizeof(double) == 0);
    return sameBits(reinterpret_cast<const double*>(&a), reinterpret_cast<const double*>(&b),
                    sizeof a / sizeof(double));
}

bool sameCache(const FastSearchCache& a, const FastSearchCache& b) {
    return sameBits(a.impulse, b.impulse, kVectorSize) &&
           sameBits(&a.filteredShapes[0][0], &b.filteredShapes[0][0], kVectorSize * kSearchShapes) &&
           sameBits(a.shapeEnergy, b.shapeEnergy, kSearchShapes) &&
           sameBits(&a.maxShapeEnergy, &b.maxShapeEnergy, 1) && a.valid == b.valid;
}

// The scores of all codewords from random impulse responses, targets and
// gains (of the sizes the codec meets and far beyond), with the cache both
// filled afresh and reused.
TEST(SimdKernels, CodewordScoringEveryForm) {
    RandomDoubles random(1018);
    std::mt19937_64 rng(7);
    for (int round = 0; round < 4000; ++round) {
        const int spread = round % 3 == 0 ? 3 : round % 3 == 1 ? 40 : 400;
        const bool specials = round % 50 == 49;
        double h[kVectorSize], tv[kVectorSize];
        for (double& v : h) v = random.next(spread, specials);
        if (round % 2 == 0) h[0] = 1.0;  // as the codec's responses begin
        for (double& v : tv) v = random.next(spread, specials);
        const double gain = round % 7 == 0 ? random.next(spread, specials)
                                           : std::pow(10.0, std::uniform_real_distribution<double>(0.0, 3.0)(rng));
        FastSearchCache refCache{};
        FastScores expected;
        simdreference::scoreAllCodewords(h, tv, gain, refCache, expected);
        // Each shape's lowest score is the lowest of its eight scores, bit
        // for bit, whenever the scores are finite.
        for (int s = 0; s < kSearchShapes; ++s) {
            double lowest = std::numeric_limits<double>::infinity();
            bool finite = true;
            for (int g = 0; g < kSearchGains; ++g) {
                const double score = fast_search::fastScore(expected, refCache, gain, kSearchGains * s + g);
                finite = finite && std::isfinite(score);
                lowest = score < lowest ? score : lowest;
            }
            if (finite) {
                ASSERT_TRUE(sameBits(&lowest, &expected.lowest[s], 1)) << "shape " << s << ", round " << round;
            }
        }
        for (KernelForm form : availableForms()) {
            FastSearchCache cache{};
            cache.valid = 0;
            FastScores got;
            std::memset(&got, 0x5a, sizeof got);
            scoreAllCodewordsForm(form, h, tv, gain, cache, got);
            ASSERT_TRUE(sameScores(expected, got)) << kernelFormName(form) << ", fresh cache, round " << round;
            ASSERT_TRUE(sameCache(refCache, cache)) << kernelFormName(form) << ", round " << round;
            // Again from the filled cache, with another target.
            double tv2[kVectorSize];
            for (double& v : tv2) v = random.next(spread, false);
            FastSearchCache refCache2 = refCache;
            FastScores expected2, got2;
            simdreference::scoreAllCodewords(h, tv2, gain, refCache2, expected2);
            scoreAllCodewordsForm(form, h, tv2, gain, cache, got2);
            ASSERT_TRUE(sameScores(expected2, got2)) << kernelFormName(form) << ", cached, round " << round;
        }
        FastSearchCache cache{};
        FastScores dispatched;
        scoreAllCodewords(h, tv, gain, cache, dispatched);
        ASSERT_TRUE(sameScores(expected, dispatched)) << "round " << round;
    }
}

}  // namespace

namespace {

// The candidate threshold trusts the bounds only when every fast score is
// finite: a correlation or energy that is infinite or not a number, or
// terms so large that a score could overflow, send every codeword to exact
// scoring.
TEST(SimdKernels, ThresholdDistrustsScoresThatCouldBeInfinite) {
    const double h[kVectorSize] = {1.0, -0.5, 0.25, 0.1, -0.05};
    const double tv[kVectorSize] = {3.0, -1.0, 0.5, 2.0, -0.25};
    fast_search::SearchSetup setup{};
    setup.gain = 2.0;
    setup.fastBound = 1e-12;
    setup.exactBound = 1e-12;
    FastSearchCache cache{};
    FastScores scores;
    scoreAllCodewords(h, tv, setup.gain, cache, scores);
    bool trust = false;
    fast_search::candidateThreshold(setup, scores, trust);
    EXPECT_TRUE(trust);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double corrMagnitude, maxEnergy, targetEnergy;
    };
    const Case cases[] = {{"correlation not a number", nan, scores.maxEnergy, scores.targetEnergy},
                          {"correlation infinite", inf, scores.maxEnergy, scores.targetEnergy},
                          {"correlation near overflow", 1e300, scores.maxEnergy, scores.targetEnergy},
                          {"energy infinite", scores.corrMagnitude, inf, scores.targetEnergy},
                          {"energy not a number", scores.corrMagnitude, nan, scores.targetEnergy},
                          {"energy near overflow", scores.corrMagnitude, 1e300, scores.targetEnergy},
                          {"target near overflow", scores.corrMagnitude, scores.maxEnergy, 1e301}};
    for (const Case& c : cases) {
        FastScores bad = scores;
        bad.corrMagnitude = c.corrMagnitude;
        bad.maxEnergy = c.maxEnergy;
        bad.targetEnergy = c.targetEnergy;
        trust = true;
        const double threshold = fast_search::candidateThreshold(setup, bad, trust);
        EXPECT_FALSE(trust) << c.what;
        EXPECT_EQ(threshold, inf) << c.what;
    }
    // A correlation that is not a number reaches corrMagnitude through the
    // kernel's sums.
    const double tvNan[kVectorSize] = {3.0, nan, 0.5, 2.0, -0.25};
    FastScores fromNan;
    scoreAllCodewords(h, tvNan, setup.gain, cache, fromNan);
    EXPECT_TRUE(std::isnan(fromNan.corrMagnitude));
}

}  // namespace
