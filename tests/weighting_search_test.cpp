// The perceptual weighting filter and its error, the exhaustive codeword
// search, codeword scoring, and the fast search against the exhaustive one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "celpkit/codec.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::fixture;
using testsupport::readSamples;

namespace {

using Vector = std::array<double, kVectorSize>;

CodecState freshState() {
    CodecState state;
    int32_t counter;
    codecInit(state, counter);
    return state;
}

bool sameState(const CodecState& a, const CodecState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool identityFilter(const WeightingState& w) {
    const WeightingState initial = freshState().weighting;
    return std::memcmp(w.zeroCoeffs, initial.zeroCoeffs, sizeof w.zeroCoeffs) == 0 &&
           std::memcmp(w.poleCoeffs, initial.poleCoeffs, sizeof w.poleCoeffs) == 0;
}

// Vectors of a 16-bit signal in the codec's scale (sample / 8), as the
// programs read them: a trailing partial vector is dropped.
std::vector<Vector> signalVectors(const std::vector<int16_t>& samples) {
    std::vector<Vector> out(samples.size() / kVectorSize);
    for (size_t i = 0; i < out.size() * kVectorSize; ++i) out[i / kVectorSize][i % kVectorSize] = samples[i] / 8.0;
    return out;
}

std::vector<Vector> decodedVectors(const std::string& name) {
    std::vector<Vector> out;
    CodecState state = freshState();
    int32_t counter = 0;
    for (int16_t cw : readSamples(fixture(name))) {
        Vector v;
        decodeVector(state, counter, cw, v.data(), 1);
        out.push_back(v);
        counter = nextVectorCounter(counter);
    }
    return out;
}

// The plain RMS of a difference, each squared term divided by 5 before it is
// added.
double plainRms(const Vector& a, const Vector& b) {
    double sum = 0.0;
    for (int k = 0; k < kVectorSize; ++k) {
        const double d = a[k] - b[k];
        sum = sum + d * d / 5.0;
    }
    return std::sqrt(sum);
}

// A small deterministic generator, the same on every platform.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    double next() {  // in [-1, 1)
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<int32_t>(state_) / 2147483648.0;
    }

private:
    uint32_t state_;
};

int16_t saturate(double x) { return static_cast<int16_t>(std::clamp(std::lround(x), -32768L, 32767L)); }

}  // namespace

TEST(WeightedError, IdentityFilterThroughVector5) {
    Noise noise(7);
    CodecState state = freshState();
    for (int32_t v = 0; v < 7; ++v) {
        SCOPED_TRACE(v);
        Vector input, decoded;
        for (int k = 0; k < kVectorSize; ++k) {
            input[k] = 3000.0 * noise.next() + 500.0 * std::sin(0.7 * (5 * v + k));
            decoded[k] = 3000.0 * noise.next();
        }
        double error = -1.0;
        weightedError(state, v, input.data(), decoded.data(), error);
        if (v <= 5) {
            // The adaptation at vector 2 sees only ten samples: no two are
            // ten apart, so it is skipped and the filter stays the identity.
            EXPECT_EQ(error, plainRms(decoded, input));
            EXPECT_TRUE(identityFilter(state.weighting));
        } else {
            // Vector 6 is the first that can adapt, and it does.
            EXPECT_FALSE(identityFilter(state.weighting));
            EXPECT_NE(error, plainRms(decoded, input));
        }
    }
}

TEST(WeightedError, IdenticalSequencesGiveZero) {
    const std::vector<Vector> speech = signalVectors(readSamples(fixture("speech.raw")));
    CodecState state = freshState();
    for (int32_t v = 0; v < 4000; ++v) {
        double error = -1.0;
        weightedError(state, v, speech[v].data(), speech[v].data(), error);
        ASSERT_EQ(error, 0.0) << v;
    }
    EXPECT_FALSE(identityFilter(state.weighting));
}

TEST(WeightedError, SilentInputKeepsTheIdentity) {
    // Every adaptation finds the highest lag exactly zero: the filter stays the
    // identity, the recursive part stays zero, and the error is the plain RMS
    // of the decoded vector.
    const std::vector<Vector> decoded = decodedVectors("speech.cw");
    CodecState state = freshState();
    const Vector silence{};
    for (int32_t v = 0; v < 3000; ++v) {
        double error = -1.0;
        weightedError(state, v, silence.data(), decoded[v].data(), error);
        ASSERT_EQ(error, plainRms(decoded[v], silence)) << v;
        ASSERT_TRUE(identityFilter(state.weighting)) << v;
        for (double r : state.weighting.recursiveCorr) ASSERT_EQ(r, 0.0) << v;
    }
}

TEST(WeightedError, CoefficientsTakeEffectForTheirVector) {
    const std::vector<Vector> speech = signalVectors(readSamples(fixture("speech.raw")));
    const std::vector<Vector> decoded = decodedVectors("speech.cw");
    CodecState state = freshState();
    int32_t v = 0;
    for (; v < 3002; ++v) {
        double error;
        weightedError(state, v, speech[v].data(), decoded[v].data(), error);
    }
    ASSERT_EQ(v % 4, 2);

    CodecState adapted = state;
    double errorAdapted;
    weightedError(adapted, v, speech[v].data(), decoded[v].data(), errorAdapted);
    ASSERT_NE(std::memcmp(adapted.weighting.zeroCoeffs, state.weighting.zeroCoeffs, sizeof state.weighting.zeroCoeffs),
              0);

    // The same vector weighted without an adaptation (counter mod 4 = 3) but
    // with the new coefficients already in place gives the same error and
    // leaves the same state; with the old coefficients it does not.
    CodecState preset = state;
    std::memcpy(preset.weighting.zeroCoeffs, adapted.weighting.zeroCoeffs, sizeof preset.weighting.zeroCoeffs);
    std::memcpy(preset.weighting.poleCoeffs, adapted.weighting.poleCoeffs, sizeof preset.weighting.poleCoeffs);
    std::memcpy(preset.weighting.recursiveCorr, adapted.weighting.recursiveCorr,
                sizeof preset.weighting.recursiveCorr);
    double errorPreset;
    weightedError(preset, v + 1, speech[v].data(), decoded[v].data(), errorPreset);
    EXPECT_EQ(errorPreset, errorAdapted);
    EXPECT_TRUE(sameState(preset, adapted));

    CodecState old = state;
    double errorOld;
    weightedError(old, v + 1, speech[v].data(), decoded[v].data(), errorOld);
    EXPECT_NE(errorOld, errorAdapted);

    // The analysis covers the samples before the vector, not the vector itself.
    CodecState otherInput = state;
    const Vector different{1000.0, -2000.0, 3000.0, -4000.0, 0.0};
    double errorOther;
    weightedError(otherInput, v, different.data(), decoded[v].data(), errorOther);
    EXPECT_EQ(std::memcmp(otherInput.weighting.zeroCoeffs, adapted.weighting.zeroCoeffs,
                          sizeof adapted.weighting.zeroCoeffs),
              0);
    EXPECT_EQ(std::memcmp(otherInput.weighting.poleCoeffs, adapted.weighting.poleCoeffs,
                          sizeof adapted.weighting.poleCoeffs),
              0);
}

TEST(EncodeVector, ChoosesTheMinimumHighestCodewordOnTies) {
    // At the first vector the decoded vector is the codebook entry and the
    // filter is the identity, so each codeword's error is the plain RMS of its
    // entry minus the input.
    const CodecTables& t = codecTables();
    struct Case {
        const char* what;
        Vector input;
    };
    std::vector<Case> cases = {{"silence", Vector{}},
                               {"entry 3", {}},
                               {"entry 1020", {}},
                               {"between", Vector{0.3, -0.2, 0.1, 0.0, -0.4}}};
    std::copy(t.scaledCodebook[3], t.scaledCodebook[3] + kVectorSize, cases[1].input.begin());
    std::copy(t.scaledCodebook[1020], t.scaledCodebook[1020] + kVectorSize, cases[2].input.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double best = 1e300;
        Codeword expected = -1;
        int ties = 0;
        for (Codeword cw = 0; cw < kCodebookSize; ++cw) {
            Vector entry;
            std::copy(t.scaledCodebook[cw], t.scaledCodebook[cw] + kVectorSize, entry.begin());
            const double e = plainRms(entry, c.input);
            if (e < best) {
                best = e;
                expected = cw;
                ties = 1;
            } else if (e == best) {
                expected = cw;
                ++ties;
            }
        }
        if (std::string(c.what) == "silence") {
            // An entry and its negative tie: the one with the negative gain wins.
            EXPECT_EQ(ties, 2);
            EXPECT_GE(expected % 8, 4);
        }
        CodecState plain = freshState(), fast = freshState();
        Codeword cwPlain = -1, cwFast = -1;
        encodeVector(plain, 0, c.input.data(), cwPlain);
        encodeVectorFast(fast, 0, c.input.data(), cwFast);
        EXPECT_EQ(cwPlain, expected);
        EXPECT_EQ(cwFast, expected);
        EXPECT_TRUE(sameState(plain, fast));
    }
}

TEST(EncodeVector, LeavesTheStateOfOneRealDecode) {
    // Speech, and a full-scale square wave whose trial decodes exceed the
    // output limit.
    std::vector<int16_t> square(40 * kVectorSize);
    for (size_t n = 0; n < square.size(); ++n) square[n] = (n / 16) % 2 ? 32767 : -32768;
    const std::vector<int16_t> speech = readSamples(fixture("speech.raw"));
    struct Case {
        const char* what;
        std::vector<Vector> vectors;
    };
    const Case cases[] = {
        {"speech", signalVectors(std::vector<int16_t>(speech.begin() + 20000, speech.begin() + 20000 + 200))},
        {"square wave", signalVectors(square)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CodecState state = freshState();
        for (int32_t v = 0; v < static_cast<int32_t>(c.vectors.size()); ++v) {
            SCOPED_TRACE(v);
            const CodecState before = state;
            Codeword cw = -1;
            encodeVector(state, v, c.vectors[v].data(), cw);
            ASSERT_GE(cw, 0);
            ASSERT_LE(cw, 1023);

            CodecState replay = before;
            double decoded[kVectorSize], error;
            decodeVector(replay, v, cw, decoded, 1);
            weightedError(replay, v, c.vectors[v].data(), decoded, error);
            EXPECT_TRUE(sameState(replay, state));

            CodecState scored = before;
            ASSERT_EQ(scoreCodeword(scored, v, c.vectors[v].data(), cw, error), DecodeResult::Ok);
            EXPECT_TRUE(sameState(scored, state));
        }
    }
}

TEST(ScoreCodeword, UnclippedErrorClippedState) {
    // Repeated loudest codewords: the decoded samples soon exceed 4095.
    const Codeword loud = 171;
    const Vector input{1000.0, -500.0, 250.0, 0.0, 4000.0};
    CodecState state = freshState();
    int clippedVectors = 0;
    for (int32_t v = 0; v < 12; ++v) {
        SCOPED_TRACE(v);
        CodecState unclipped = state, clipped = state;
        double trial[kVectorSize], committed[kVectorSize], errorUnclipped, errorClipped;
        decodeVector(unclipped, v, loud, trial, 0);
        weightedError(unclipped, v, input.data(), trial, errorUnclipped);
        decodeVector(clipped, v, loud, committed, 1);
        weightedError(clipped, v, input.data(), committed, errorClipped);

        double error = -1.0;
        ASSERT_EQ(scoreCodeword(state, v, input.data(), loud, error), DecodeResult::Ok);
        EXPECT_EQ(error, errorUnclipped);
        EXPECT_TRUE(sameState(state, clipped));
        if (std::memcmp(trial, committed, sizeof trial) != 0) {
            ++clippedVectors;
            EXPECT_NE(errorUnclipped, errorClipped);
            EXPECT_FALSE(sameState(unclipped, clipped));
        }
    }
    EXPECT_GT(clippedVectors, 0);
}

namespace {

// Encodes with the exhaustive and the fast search side by side from
// codecInit on; both must choose the same codeword and leave the same state
// at every vector. Returns the codewords.
std::vector<Codeword> encodeBothWays(const std::vector<Vector>& vectors) {
    std::vector<Codeword> codewords;
    CodecState plain = freshState(), fast = freshState();
    for (int32_t v = 0; v < static_cast<int32_t>(vectors.size()); ++v) {
        Codeword cwPlain = -1, cwFast = -1;
        encodeVector(plain, v, vectors[v].data(), cwPlain);
        encodeVectorFast(fast, v, vectors[v].data(), cwFast);
        EXPECT_EQ(cwFast, cwPlain) << "vector " << v;
        EXPECT_TRUE(sameState(fast, plain)) << "vector " << v;
        if (cwFast != cwPlain || !sameState(fast, plain)) break;
        codewords.push_back(cwPlain);
    }
    return codewords;
}

}  // namespace

TEST(EncodeVector, ReproducesTheReferenceCodewords) {
    // The first two seconds of the reference speech, by both searches.
    const std::vector<Vector> speech = signalVectors(readSamples(fixture("speech.raw")));
    const std::vector<int16_t> reference = readSamples(fixture("speech.cw"));
    const std::vector<Vector> firstSeconds(speech.begin(), speech.begin() + 3200);
    const std::vector<Codeword> codewords = encodeBothWays(firstSeconds);
    ASSERT_EQ(codewords.size(), firstSeconds.size());
    for (size_t v = 0; v < codewords.size(); ++v) ASSERT_EQ(codewords[v], reference[v]) << "vector " << v;
}

TEST(EncodeVectorFast, AgreesWithTheExhaustiveSearch) {
    const std::vector<int16_t> speech = readSamples(fixture("speech.raw"));
    Noise noise(2024);

    // A sine sweep from 100 Hz to 3800 Hz with noise.
    std::vector<int16_t> sweep(4800);
    double phase = 0.0;
    for (size_t n = 0; n < sweep.size(); ++n) {
        phase += 2.0 * std::numbers::pi * (100.0 + 3700.0 * n / sweep.size()) / 8000.0;
        sweep[n] = saturate(6000.0 * std::sin(phase) + 500.0 * noise.next());
    }
    // Silence, a loud noise burst, silence.
    std::vector<int16_t> burst(5600, 0);
    for (size_t n = 1600; n < 4000; ++n) burst[n] = saturate(20000.0 * noise.next());
    // A full-scale square wave at 250 Hz.
    std::vector<int16_t> square(2400);
    for (size_t n = 0; n < square.size(); ++n) square[n] = (n / 16) % 2 ? 32767 : -32768;
    // Loud speech, amplified six times and clipped.
    std::vector<int16_t> clipped;
    for (size_t n = 24000; n < 28000; ++n) clipped.push_back(saturate(6.0 * speech[n]));
    // Very quiet noise of one or two units.
    std::vector<int16_t> quiet(1600);
    for (int16_t& s : quiet) s = saturate(2.0 * noise.next());

    struct Case {
        const char* what;
        const std::vector<int16_t>& samples;
    };
    const Case cases[] = {{"sweep with noise", sweep},
                          {"silence and burst", burst},
                          {"square wave", square},
                          {"clipped speech", clipped},
                          {"quiet noise", quiet}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Vector> vectors = signalVectors(c.samples);
        EXPECT_EQ(encodeBothWays(vectors).size(), vectors.size());
    }
}
