// The scorer's fast paths against the plain ones: the weighting analysis
// formed in integers (weightingWindowAnalysis, and adaptWeightingFilterPart
// in its four parts) against the extended-precision sums of
// hybridWindowAnalysis, and whole cycles scored with their chains side by
// side (scoreWholeCycles) against scoreCodeword vector by vector, the same
// errors and the same state, on speech, on random and loud signals (the
// integer form's guard and limiting), on silence and on runs of every length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec.h"
#include "codec_internal.h"
#include "codec_test_support.h"
#include "cycle_scorer.h"
#include "extended_precision.h"
#include "levinson_pair.h"
#include "lpc_analysis.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::fixture;
using testsupport::freshState;
using testsupport::readSamples;
using testsupport::sameState;

namespace {

bool sameBits(const double* a, const double* b, int n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

struct Signal {
    std::string name;
    std::vector<double> x;  // codec scale
};

// Signals in codec scale: file samples over 8 (the integer form's case) and
// others (its guard sends them to the extended-precision sums).
std::vector<Signal> signals() {
    std::vector<Signal> out;
    const std::vector<int16_t> speech = readSamples(fixture("speech.raw"));
    auto fromSamples = [](const std::vector<int16_t>& s) {
        std::vector<double> x(s.size());
        for (size_t i = 0; i < s.size(); ++i) x[i] = s[i] / kSignalScale;
        return x;
    };
    out.push_back({"speech", fromSamples(speech)});
    std::mt19937_64 rng(14);
    // Random 16-bit samples of several spreads: full scale (sums beyond the
    // guard's limit), half scale (near it), small.
    for (int spread : {32767, 16384, 9000, 300, 3}) {
        std::vector<int16_t> s(20000);
        for (int16_t& v : s) v = static_cast<int16_t>(static_cast<int>(rng() % (2 * spread + 1)) - spread);
        out.push_back({"random " + std::to_string(spread), fromSamples(s)});
    }
    // A full-scale square wave with silences between bursts.
    std::vector<int16_t> square(20000);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 400) % 3 == 2 ? 0 : ((i / 20) % 2 == 0 ? 32767 : -32768);
    out.push_back({"square", fromSamples(square)});
    // Speech scaled by factors that are not powers of two, and non-integer
    // random values.
    for (double gain : {0.7, 1.3}) {
        std::vector<double> x = fromSamples(speech);
        for (double& v : x) v *= gain;
        out.push_back({"speech times " + std::to_string(gain), x});
    }
    // Integers far beyond 16 bits (windowed samples beyond the integer
    // form's range).
    std::vector<double> large(20000);
    for (double& v : large) v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000);
    out.push_back({"large integers", large});
    std::vector<double> noise(20000);
    for (double& v : noise) v = std::uniform_real_distribution<double>(-500.0, 500.0)(rng);
    out.push_back({"random real", noise});
    return out;
}

TEST(CycleScorer, WeightingAnalysisInIntegersIsTheExtendedPrecisionAnalysis) {
    const WeightingState w = freshState().weighting;
    const double whiteNoise = codecTables().whiteNoiseCorrection;
    for (const Signal& signal : signals()) {
        double rrecPlain[kWeightingOrder + 1] = {}, rrecFast[kWeightingOrder + 1] = {};
        double wsPlain[60], wsFast[60], rPlain[kWeightingOrder + 1], rFast[kWeightingOrder + 1];
        for (size_t end = 60; end <= signal.x.size(); end += 20) {
            const double* x = signal.x.data() + end;
            hybridWindowAnalysis<WeightingAccumulator>(x, w.window, kWeightingWindow, w.recursiveDecay, whiteNoise,
                                                       wsPlain, rrecPlain, rPlain);
            weightingWindowAnalysis(x, w.window, w.recursiveDecay, wsFast, rrecFast, rFast);
            ASSERT_TRUE(sameBits(wsPlain, wsFast, 60)) << signal.name << " at " << end;
            ASSERT_TRUE(sameBits(rrecPlain, rrecFast, kWeightingOrder + 1)) << signal.name << " at " << end;
            ASSERT_TRUE(sameBits(rPlain, rFast, kWeightingOrder + 1)) << signal.name << " at " << end;
        }
    }
}

TEST(CycleScorer, LevinsonPairIsTwoRecursions) {
    // Autocorrelations of the signals' windows (the weighting analysis), and
    // edge cases: no energy, unstable at the first and at a later order,
    // each in either lane beside a sound one.
    std::vector<std::vector<double>> cases;
    const WeightingState w = freshState().weighting;
    for (const Signal& signal : signals()) {
        double rrec[kWeightingOrder + 1] = {}, ws[60];
        for (size_t end = 60; end <= signal.x.size() && end < 6000; end += 20) {
            std::vector<double> r(kWeightingOrder + 1);
            weightingWindowAnalysis(signal.x.data() + end, w.window, w.recursiveDecay, ws, rrec, r.data());
            cases.push_back(r);
        }
    }
    cases.push_back(std::vector<double>(kWeightingOrder + 1, 0.0));
    cases.push_back({1.0, 2.0, 0.5, 0.1, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    cases.push_back({1.0, 0.9, 0.9, 0.9, 0.9, -0.9, 0.9, 0.9, 0.9, 0.9, 0.9});
    cases.push_back({1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0});
    int failures = 0;
    for (size_t c = 0; c < cases.size(); ++c) {
        const std::vector<double>& r0 = cases[c];
        const std::vector<double>& r1 = cases[(c * 7 + 3) % cases.size()];
        double e0[kWeightingOrder + 1], e1[kWeightingOrder + 1], g0[kWeightingOrder + 1], g1[kWeightingOrder + 1];
        for (int j = 0; j <= kWeightingOrder; ++j) e0[j] = e1[j] = g0[j] = g1[j] = 0.25 * j;
        double k[kWeightingOrder];
        int32_t s0, s1, t0, t1;
        levinsonDurbin(r0.data(), kWeightingOrder, e0, k, s0);
        levinsonDurbin(r1.data(), kWeightingOrder, e1, k, s1);
        levinsonPair(r0.data(), r1.data(), kWeightingOrder, g0, g1, t0, t1);
        ASSERT_EQ(s0, t0) << "case " << c;
        ASSERT_EQ(s1, t1) << "case " << c;
        ASSERT_TRUE(sameBits(e0, g0, kWeightingOrder + 1)) << "case " << c;
        ASSERT_TRUE(sameBits(e1, g1, kWeightingOrder + 1)) << "case " << c;
        // The same one order at a time.
        double h0[kWeightingOrder + 1], h1[kWeightingOrder + 1];
        for (int j = 0; j <= kWeightingOrder; ++j) h0[j] = h1[j] = 0.25 * j;
        LevinsonPairSteps steps;
        steps.start(r0.data(), r1.data(), kWeightingOrder);
        while (!steps.done()) steps.step();
        steps.store(h0, h1, t0, t1);
        ASSERT_EQ(s0, t0) << "case " << c << ", one order at a time";
        ASSERT_EQ(s1, t1) << "case " << c << ", one order at a time";
        ASSERT_TRUE(sameBits(e0, h0, kWeightingOrder + 1)) << "case " << c << ", one order at a time";
        ASSERT_TRUE(sameBits(e1, h1, kWeightingOrder + 1)) << "case " << c << ", one order at a time";
        failures += s0 != kStatusOk;
    }
    EXPECT_GE(failures, 3);
}

// Codewords for the signals: the speech's own, random ones (limiting), the
// loudest entry (limiting on every vector) and silence.
std::vector<Codeword> codewordsFor(const std::string& kind, size_t n, std::mt19937_64& rng) {
    std::vector<Codeword> cw(n);
    const std::vector<int16_t> speech = readSamples(fixture("speech.cw"));
    for (size_t i = 0; i < n; ++i) {
        if (kind == "speech") cw[i] = speech[i % speech.size()];
        if (kind == "random") cw[i] = static_cast<Codeword>(rng() % kCodebookSize);
        if (kind == "loudest") cw[i] = 8 * static_cast<Codeword>(i % kShapeCount) + kLargestGain;
        if (kind == "silence") cw[i] = i < n / 2 ? 0 : static_cast<Codeword>(rng() % kCodebookSize);
    }
    return cw;
}

TEST(CycleScorer, WholeCyclesScoreAsVectorByVector) {
    std::mt19937_64 rng(3);
    int limitedVectors = 0;
    for (const Signal& signal : signals()) {
        for (const std::string kind : {"speech", "random", "loudest", "silence"}) {
            const size_t cycles = std::min<size_t>(signal.x.size() / kCycleSamples, 300);
            const std::vector<Codeword> cw = codewordsFor(kind, cycles * kCycleVectors, rng);
            CodecState plain = freshState(), fast = freshState();
            std::vector<double> expected(cw.size()), got(cw.size());
            for (size_t v = 0; v < cw.size(); ++v) {
                CodecState trial = plain;
                double y[kVectorSize];
                decodeVector(trial, static_cast<int32_t>(v), cw[v], y, 0);
                for (double value : y) limitedVectors += value < -4095.0 || value > 4095.0;
                ASSERT_EQ(scoreCodeword(plain, static_cast<int32_t>(v), signal.x.data() + v * kVectorSize, cw[v],
                                        expected[v]),
                          DecodeResult::Ok);
            }
            // Runs of uneven lengths.
            const size_t runs[] = {1, 2, 3, 5, 32, 33, 64, 7};
            size_t done = 0;
            for (int r = 0; done < cycles; ++r) {
                const size_t n = std::min(runs[r % 8], cycles - done);
                scoreWholeCycles(fast, signal.x.data() + done * kCycleSamples, cw.data() + done * kCycleVectors, n,
                                 got.data() + done * kCycleVectors);
                done += n;
            }
            ASSERT_TRUE(sameBits(expected.data(), got.data(), static_cast<int>(cw.size())))
                << signal.name << ", " << kind << " codewords";
            ASSERT_TRUE(sameState(plain, fast)) << signal.name << ", " << kind << " codewords";
        }
    }
    EXPECT_GT(limitedVectors, 100);  // limiting is exercised
}

}  // namespace
