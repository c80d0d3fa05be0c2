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

#include "codec.h"
#include "codec_test_support.h"
#include "fast_search.h"
#include "simd_kernels.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::freshState;
using testsupport::sameState;
using testsupport::fixture;
using testsupport::readSamples;

namespace {

using Vector = std::array<double, kVectorSize>;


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

TEST(EncodeVectorFast, ExactAndNearTies) {
    // At the first vector each codeword's error is the plain RMS of its entry
    // minus the input. An input halfway between two gains of one shape ties
    // the two exactly; nudged by one unit in the last place it nearly ties
    // them. The fast scores round differently from the exhaustive errors, so
    // the fast search has to re-score such candidates exactly.
    const CodecTables& t = codecTables();
    const int pairs[][2] = {{0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}, {6, 7}};
    for (int s = 0; s < 128; ++s) {
        for (const auto& pair : pairs) {
            const double* a = t.scaledCodebook[8 * s + pair[0]];
            const double* b = t.scaledCodebook[8 * s + pair[1]];
            Vector input;
            for (int k = 0; k < kVectorSize; ++k) input[k] = (a[k] + b[k]) / 2.0;
            for (int nudge : {0, 1, -1}) {
                SCOPED_TRACE(testing::Message() << "shape " << s << " gains " << pair[0] << ", " << pair[1]
                                                << " nudge " << nudge);
                Vector x = input;
                const int k = (s + pair[0]) % kVectorSize;
                if (nudge != 0) x[k] = std::nextafter(x[k], nudge > 0 ? 1e9 : -1e9);
                CodecState plain = freshState(), fast = freshState();
                Codeword cwPlain = -1, cwFast = -1;
                encodeVector(plain, 0, x.data(), cwPlain);
                encodeVectorFast(fast, 0, x.data(), cwFast);
                ASSERT_EQ(cwFast, cwPlain);
                ASSERT_TRUE(sameState(fast, plain));
            }
        }
    }
}

namespace {

// The rounding bounds of one vector's search against the differences they
// bound: for every codeword, the true weighted difference D (the same
// synthesis and weighting in long double on the same stored values), the
// fast path's vector F = (G g)^ w^ - t^ and the exhaustive search's computed
// D^. Keeps the largest |F - D| / K and |D^ - D| / R seen.
struct BoundUse {
    double fast = 0.0, exact = 0.0;
};

void checkBounds(const CodecState& adapted, FastSearchCache& cache, const Vector& input, BoundUse& use) {
    using namespace fast_search;
    typedef long double L;
    const CodecTables& t = codecTables();
    SearchSetup setup;
    SearchResponses r;
    prepareWeightedInput(adapted, input.data(), setup);
    historySumsFirst(adapted, r);
    historySumsRest(adapted, r);
    prepareResponses(adapted, cache, r, setup);
    searchBounds(adapted, r, cache.responses, setup);
    FastScores scores;
    scoreAllCodewords(setup.impulse, setup.target, setup.gain, cache, scores);
    bool trusted = false;
    candidateThreshold(setup, scores, trusted);
    ASSERT_TRUE(trusted);

    const WeightingState& w = adapted.weighting;
    const double* a = adapted.synth.synthCoeffs;
    const double* yHist = synthesisOrigin(adapted.synth);
    for (Codeword cw = 0; cw < kCodebookSize; ++cw) {
        double e[kVectorSize];
        for (int k = 0; k < kVectorSize; ++k) e[k] = t.scaledCodebook[cw][k] * setup.gain;
        // True and computed synthesis and weighting.
        L y[kSynthesisOrder + kVectorSize];
        double yc[kSynthesisOrder + kVectorSize];
        for (int i = 0; i < kSynthesisOrder; ++i) y[i] = yc[i] = yHist[i - kSynthesisOrder];
        synthesizeVector(a, e, yc + kSynthesisOrder);
        for (int k = 0; k < kVectorSize; ++k) {
            L v = e[k];
            for (int i = 1; i <= kSynthesisOrder; ++i) v = v - static_cast<L>(a[i]) * y[kSynthesisOrder + k - i];
            y[kSynthesisOrder + k] = v;
        }
        L d[kWeightingMemory + kVectorSize], u[kWeightingMemory + kVectorSize];
        double dc[kWeightingMemory + kVectorSize], uc[kWeightingMemory + kVectorSize];
        for (int i = 0; i < kWeightingMemory; ++i) {
            d[i] = dc[i] = decodedOrigin(w)[i - kWeightingMemory];
            u[i] = uc[i] = weightedDecodedOrigin(w)[i - kWeightingMemory];
        }
        for (int k = 0; k < kVectorSize; ++k) {
            d[kWeightingMemory + k] = y[kSynthesisOrder + k];
            dc[kWeightingMemory + k] = yc[kSynthesisOrder + k];
        }
        weightVector(w, dc + kWeightingMemory, uc + kWeightingMemory);
        const int g = cw % kGainCount;
        const double scaled = setup.gain * t.gainCodebook[g % (kGainCount / 2)];
        L fastSq = 0.0L, exactSq = 0.0L;
        for (int n = 0; n < kVectorSize; ++n) {
            L v = d[kWeightingMemory + n];
            for (int i = 1; i <= kWeightingOrder; ++i) v = v + static_cast<L>(w.zeroCoeffs[i]) * d[kWeightingMemory + n - i];
            for (int i = 1; i <= kWeightingOrder; ++i) v = v - static_cast<L>(w.poleCoeffs[i]) * u[kWeightingMemory + n - i];
            u[kWeightingMemory + n] = v;
            const L D = v - static_cast<L>(setup.weightedInput[n]);
            const L F = (g < kGainCount / 2 ? 1 : -1) * static_cast<L>(scaled) *
                            static_cast<L>(cache.filteredShapes[n][cw / kGainCount]) -
                        static_cast<L>(setup.target[n]);
            const L Dc = uc[kWeightingMemory + n] - setup.weightedInput[n];
            fastSq += (F - D) * (F - D);
            exactSq += (Dc - D) * (Dc - D);
        }
        use.fast = std::max(use.fast, static_cast<double>(std::sqrt(fastSq) / setup.fastBound));
        use.exact = std::max(use.exact, static_cast<double>(std::sqrt(exactSq) / setup.exactBound));
    }
}

}  // namespace

TEST(SearchBounds, HoldForEveryCodeword) {
    // Speech, the same speech amplified and clipped, very quiet noise, and a
    // full-scale square wave, coded by the fast search; every 25th vector's
    // bounds are checked for all codewords.
    const std::vector<int16_t> speech = readSamples(fixture("speech.raw"));
    Noise noise(99);
    std::vector<int16_t> loud, quiet(3000), square(3000);
    for (size_t n = 24000; n < 27000; ++n) loud.push_back(saturate(6.0 * speech[n]));
    for (int16_t& s : quiet) s = saturate(2.0 * noise.next());
    for (size_t n = 0; n < square.size(); ++n) square[n] = (n / 16) % 2 ? 32767 : -32768;
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
    };
    const Case cases[] = {{"speech", std::vector<int16_t>(speech.begin(), speech.begin() + 8000)},
                          {"loud clipped speech", loud},
                          {"quiet noise", quiet},
                          {"square wave", square}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Vector> vectors = signalVectors(c.samples);
        CodecState state = freshState();
        FastSearchCache cache{}, probeCache{};
        BoundUse use;
        for (int32_t v = 0; v < static_cast<int32_t>(vectors.size()); ++v) {
            if (v % 25 == 24) {
                CodecState adapted = state;
                adaptForVector(adapted, v);
                checkBounds(adapted, probeCache, vectors[v], use);
                if (HasFatalFailure()) return;
            }
            Codeword cw;
            encodeVectorFast(state, cache, v, vectors[v].data(), cw);
        }
        EXPECT_LE(use.fast, 1.0);
        EXPECT_LE(use.exact, 1.0);
    }
}

namespace {

// The weighted decoded vector u[0..4] of a trial decode of `cw` (unclipped,
// as the search tries it), and the coefficients the weighting filter uses
// for this vector.
struct Trial {
    Vector weighted;
    double zeroCoeffs[11], poleCoeffs[11];
};

Trial tryCodeword(const CodecState& state, int32_t v, Codeword cw) {
    CodecState copy = state;
    double decoded[kVectorSize], error;
    const double anyInput[kVectorSize] = {};
    decodeVector(copy, v, cw, decoded, 0);
    weightedError(copy, v, anyInput, decoded, error);
    Trial t;
    std::copy(copy.weighting.weightedDecoded + 5, copy.weighting.weightedDecoded + 10, t.weighted.begin());
    std::memcpy(t.zeroCoeffs, copy.weighting.zeroCoeffs, sizeof t.zeroCoeffs);
    std::memcpy(t.poleCoeffs, copy.weighting.poleCoeffs, sizeof t.poleCoeffs);
    return t;
}

// An input vector whose weighted form is (close to) `target`: the weighting
// filter inverted sample by sample on the state's input histories.
Vector inputWeightingTo(const CodecState& state, const Trial& coeffs, const Vector& target) {
    double s[70], w[20];  // s[-60..4] at [n + 60], v[-10..4] at [n + 10]
    std::copy(state.weighting.inputHistory, state.weighting.inputHistory + 60, s);
    std::copy(state.weighting.weightedInput, state.weighting.weightedInput + 10, w);
    Vector x;
    for (int n = 0; n < kVectorSize; ++n) {
        double value = target[n];
        for (int i = 1; i <= 10; ++i) value = value - coeffs.zeroCoeffs[i] * s[n - i + 60];
        for (int i = 1; i <= 10; ++i) value = value + coeffs.poleCoeffs[i] * w[n - i + 10];
        s[n + 60] = value;
        w[n + 10] = target[n];
        x[n] = value;
    }
    return x;
}

}  // namespace

TEST(EncodeVectorFast, NearTiesInMidStream) {
    // Along the reference speech stream, inputs placed halfway (in the
    // weighted domain) between the chosen codeword and a neighbour: a
    // codeword with the next gain of the same shape, and one of the next shape.
    const std::vector<Vector> speech = signalVectors(readSamples(fixture("speech.raw")));
    const std::vector<int16_t> reference = readSamples(fixture("speech.cw"));
    CodecState state = freshState();
    int tested = 0, nearTies = 0;
    for (int32_t v = 0; v < 3000; ++v) {
        if (v >= 40 && v % 7 == 0) {
            const Codeword c1 = reference[v];
            for (Codeword c2 : {c1 ^ 1, (c1 + 8) % 1024}) {
                SCOPED_TRACE(testing::Message() << "vector " << v << " codewords " << c1 << ", " << c2);
                const Trial t1 = tryCodeword(state, v, c1), t2 = tryCodeword(state, v, c2);
                Vector halfway;
                for (int k = 0; k < kVectorSize; ++k) halfway[k] = (t1.weighted[k] + t2.weighted[k]) / 2.0;
                const Vector x = inputWeightingTo(state, t1, halfway);
                CodecState plain = state, fast = state;
                Codeword cwPlain = -1, cwFast = -1;
                encodeVector(plain, v, x.data(), cwPlain);
                encodeVectorFast(fast, v, x.data(), cwFast);
                ASSERT_EQ(cwFast, cwPlain);
                ASSERT_TRUE(sameState(fast, plain));
                ++tested;
                if (cwPlain == c1 || cwPlain == c2) ++nearTies;
            }
        }
        double error;
        scoreCodeword(state, v, speech[v].data(), reference[v], error);
    }
    EXPECT_GT(tested, 800);
    // The construction works: the pair itself wins in a good share of them.
    EXPECT_GT(nearTies, tested / 4);
}

TEST(EncodeVectorFast, CacheOfAnotherStreamIsNeverUsedStale) {
    // Two streams encode different signals and swap their search caches at
    // every vector (phases of every kind, filters changing on both sides):
    // whatever a cache holds, every codeword and state must be the
    // exhaustive search's.
    const std::vector<int16_t> speech = readSamples(fixture("speech.raw"));
    Noise noise(77);
    std::vector<int16_t> other(1200);
    for (size_t n = 0; n < other.size(); ++n)
        other[n] = saturate(3000.0 * std::sin(0.05 * static_cast<double>(n)) + 2000.0 * noise.next());
    const std::vector<Vector> a = signalVectors(std::vector<int16_t>(speech.begin() + 8000, speech.begin() + 9200));
    const std::vector<Vector> b = signalVectors(other);
    CodecState plainA = freshState(), plainB = freshState(), fastA = freshState(), fastB = freshState();
    FastSearchCache cacheA{}, cacheB{};
    for (int32_t v = 0; v < static_cast<int32_t>(a.size()); ++v) {
        SCOPED_TRACE(v);
        Codeword expectA, expectB, gotA, gotB;
        encodeVector(plainA, v, a[v].data(), expectA);
        encodeVector(plainB, v + 1, b[v].data(), expectB);
        FastSearchCache& forA = v % 2 == 0 ? cacheA : cacheB;
        FastSearchCache& forB = v % 2 == 0 ? cacheB : cacheA;
        encodeVectorFast(fastA, forA, v, a[v].data(), gotA);
        encodeVectorFast(fastB, forB, v + 1, b[v].data(), gotB);
        ASSERT_EQ(gotA, expectA);
        ASSERT_EQ(gotB, expectB);
        ASSERT_TRUE(sameState(fastA, plainA));
        ASSERT_TRUE(sameState(fastB, plainB));
    }
}
