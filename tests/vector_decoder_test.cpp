// Vector decoding and its backward adaptation: the first vector, illegal
// codewords, the guard of the first updates, the gain limits, output
// limiting, and independent streams in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "codec_test_support.h"
#include "codec_internal.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::freshState;
using testsupport::sameState;
using testsupport::fixture;
using testsupport::readSamples;

namespace {

std::vector<int32_t> loadCodewords(const std::string& name) {
    std::vector<int32_t> out;
    for (int16_t v : readSamples(fixture(name))) out.push_back(v);
    return out;
}


template <size_t N>
bool sameBits(const double (&a)[N], const double (&b)[N]) {
    return std::memcmp(a, b, sizeof a) == 0;
}

// y[n] of synthHistory after a decode: the vector just decoded sits at
// y[-5..-1].
double lastDecoded(const CodecState& s, int k) { return s.synth.synthHistory[110 + k]; }

// Decodes a codeword stream the way the decoder program does and returns the
// 16-bit output samples.
std::vector<int16_t> decodeStream(const std::vector<int32_t>& codewords, bool postfilter) {
    std::vector<int16_t> out;
    CodecState state;
    PostfilterState pf{};
    int32_t counter;
    codecInit(state, counter);
    for (int32_t cw : codewords) {
        double v[kVectorSize];
        if (decodeVector(state, counter, cw, v, 1) != DecodeResult::Ok) break;
        if (postfilter) postfilterVector(pf, counter, v, v);
        for (double x : v) out.push_back(static_cast<int16_t>(std::clamp(nint(x * 8.0), -32768, 32767)));
        counter = nextVectorCounter(counter);
    }
    return out;
}

}  // namespace

TEST(DecodeVector, FirstVectorIsTheCodebookEntry) {
    const CodecTables& t = codecTables();
    for (int32_t cw : {0, 1, 4, 48, 517, 1019, 1023}) {
        for (int32_t limit : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "cw " << cw << " limit " << limit);
            CodecState state = freshState();
            double v[kVectorSize];
            ASSERT_EQ(decodeVector(state, 0, cw, v, limit), DecodeResult::Ok);
            for (int k = 0; k < kVectorSize; ++k) EXPECT_EQ(v[k], t.scaledCodebook[cw][k]) << k;
        }
    }
    // Codeword 0 has a mean square below 1: its log-gain enters the histories
    // as -32.
    CodecState state = freshState();
    double v[kVectorSize];
    decodeVector(state, 0, 0, v, 1);
    EXPECT_EQ(state.gain.logGainHistory[9], -32.0);
    EXPECT_EQ(state.gain.gainAnalysisHistory[33], -32.0);
    // Codeword 171 (shape 21, gain 2.76) is loud: 10 log10 of its mean square
    // minus 32 is what the histories receive.
    state = freshState();
    decodeVector(state, 0, 171, v, 1);
    double s = 0.0;
    for (int k = 0; k < kVectorSize; ++k) s = t.scaledCodebook[171][k] * t.scaledCodebook[171][k] + s;
    EXPECT_EQ(state.gain.logGainHistory[9], 10.0 * std::log10(s / 5.0) - 32.0);
    EXPECT_EQ(state.gain.gainAnalysisHistory[33], state.gain.logGainHistory[9]);
    EXPECT_EQ(state.gain.logGainHistory[0], -32.0);  // the oldest entry has moved on
}

TEST(DecodeVector, IllegalCodewordsChangeNothing) {
    const std::vector<int32_t> stream = loadCodewords("speech.cw");
    // Fresh, and in mid-stream just before a log-gain update (counter mod 4 =
    // 1) and a synthesis update (mod 4 = 2), which would run before the
    // synthesis if the check came late.
    for (int32_t at : {0, 2001, 2002}) {
        CodecState state = freshState();
        for (int32_t v = 0; v < at; ++v) {
            double out[kVectorSize];
            decodeVector(state, v, stream[v], out, 1);
        }
        for (int32_t cw : {-1, 1024, -32768, 32767, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(testing::Message() << "counter " << at << " codeword " << cw);
            const CodecState before = state;
            double out[kVectorSize] = {1.5, 2.5, 3.5, 4.5, 5.5};
            const double untouched[kVectorSize] = {1.5, 2.5, 3.5, 4.5, 5.5};
            EXPECT_EQ(decodeVector(state, at, cw, out, 1), DecodeResult::IllegalCodeword);
            EXPECT_TRUE(sameState(state, before));
            EXPECT_TRUE(sameBits(out, untouched));
            double error = 9.0;
            EXPECT_EQ(scoreCodeword(state, at, untouched, cw, error), DecodeResult::IllegalCodeword);
            EXPECT_TRUE(sameState(state, before));
        }
    }
}

TEST(DecodeVector, FirstUpdatesStopAtTheGuard) {
    // Codewords whose five samples are all non-zero (every shape but 6).
    const std::vector<int32_t> source = loadCodewords("random.cw");
    std::vector<int32_t> stream;
    for (int32_t cw : source)
        if (cw / 8 != 6) stream.push_back(cw);
    const CodecState initial = freshState();

    CodecState state = initial;
    for (int32_t v = 0; v < 200; ++v) {
        SCOPED_TRACE(v);
        const CodecState before = state;
        // The statuses of the updates this vector runs, on copies of the state.
        if (v % 4 == 1) {
            GainState gain = state.gain;
            DecoderScratch scratch;
            updateGainPredictor(gain, scratch);
            if (v == 1 || v == 5) { EXPECT_EQ(scratch.gainStatus, kStatusSkipped); }
            if (v == 9) { EXPECT_EQ(scratch.gainStatus, kStatusOk); }
        }
        if (v % 4 == 2) {
            SynthesisState synth = state.synth;
            DecoderScratch scratch;
            updateSynthesisFilter(synth, scratch);
            if (v == 2 || v == 6 || v == 10) { EXPECT_EQ(scratch.synthStatus, kStatusSkipped); }
            if (v == 14) { EXPECT_EQ(scratch.synthStatus, kStatusOk); }
        }
        double out[kVectorSize];
        ASSERT_EQ(decodeVector(state, v, stream[v], out, 1), DecodeResult::Ok);
        for (double x : out) ASSERT_NE(x, 0.0);

        const bool bSame = sameBits(state.gain.gainCoeffs, before.gain.gainCoeffs);
        const bool aSame = sameBits(state.synth.synthCoeffs, before.synth.synthCoeffs);
        // Only their own vectors change b (mod 4 = 1) and a (mod 4 = 2).
        if (v % 4 != 1) { EXPECT_TRUE(bSame); }
        if (v % 4 != 2) { EXPECT_TRUE(aSame); }
        // The guard keeps the starting coefficients until the histories hold
        // enough: b through vector 8, a through vector 13.
        if (v <= 8) { EXPECT_TRUE(sameBits(state.gain.gainCoeffs, initial.gain.gainCoeffs)); }
        if (v == 9) { EXPECT_FALSE(bSame); }
        if (v <= 13) { EXPECT_TRUE(sameBits(state.synth.synthCoeffs, initial.synth.synthCoeffs)); }
        if (v == 14) { EXPECT_FALSE(aSame); }
        // The recursive part moves even when the guard stops the update: at
        // vector 10 the first samples reach the moving part of the window.
        if (v == 10) {
            EXPECT_FALSE(sameBits(state.synth.synthRecursiveCorr, before.synth.synthRecursiveCorr));
        }
    }
}

TEST(DecodeVector, UpdatesTakeEffectForTheirOwnVector) {
    const std::vector<int32_t> stream = loadCodewords("speech.cw");
    CodecState state = freshState();
    double out[kVectorSize];
    int32_t v = 0;
    for (; v < 3001; ++v) decodeVector(state, v, stream[v], out, 1);
    ASSERT_EQ(v % 4, 1);

    // Vector v (mod 4 = 1) decodes as if the updated gain predictor were
    // already in place and the vector had no update of its own (mod 4 = 3).
    {
        CodecState withUpdate = state;
        DecoderScratch scratch;
        updateGainPredictor(withUpdate.gain, scratch);
        ASSERT_EQ(scratch.gainStatus, kStatusOk);
        CodecState normal = state;
        double expected[kVectorSize], got[kVectorSize];
        decodeVector(normal, v, stream[v], expected, 1);
        decodeVector(withUpdate, v + 2, stream[v], got, 1);
        EXPECT_TRUE(sameBits(expected, got));
        EXPECT_TRUE(sameState(normal, withUpdate));
    }
    decodeVector(state, v, stream[v], out, 1);
    ++v;
    // Vector v (mod 4 = 2) likewise with the synthesis filter.
    {
        CodecState withUpdate = state;
        DecoderScratch scratch;
        updateSynthesisFilter(withUpdate.synth, scratch);
        ASSERT_EQ(scratch.synthStatus, kStatusOk);
        CodecState normal = state;
        double expected[kVectorSize], got[kVectorSize];
        decodeVector(normal, v, stream[v], expected, 1);
        decodeVector(withUpdate, v + 1, stream[v], got, 1);
        EXPECT_TRUE(sameBits(expected, got));
        EXPECT_TRUE(sameState(normal, withUpdate));

        // The synthesis window leaves out the two vectors just before: other
        // samples there do not change the new coefficients.
        CodecState changed = state;
        for (int n = 105; n < 115; ++n) changed.synth.synthHistory[n] = 1000.0 * ((n % 3) - 1);
        decodeVector(changed, v, stream[v], got, 1);
        EXPECT_TRUE(sameBits(normal.synth.synthCoeffs, changed.synth.synthCoeffs));
        EXPECT_TRUE(sameBits(normal.synth.synthRecursiveCorr, changed.synth.synthRecursiveCorr));
    }
}

TEST(DecodeVector, GainPredictionLimits) {
    // With b = 1, -1, 0, ..., 0 the predicted log-gain is 32 + lg[-1]; with
    // b[1] = +1 it is 32 - lg[-1]. A counter of 3 runs no update.
    struct Case {
        double b1, lastLogGain, gain;
    };
    const Case cases[] = {
        {-1.0, -32.0, 1.0},   // 0 dB
        {-1.0, 8.0, 100.0},   // 40 dB
        {-1.0, 28.0, 1000.0}, // exactly 60 dB
        {-1.0, 40.0, 1000.0}, // 72 dB, limited to 60
        {1.0, 40.0, 1.0},     // -8 dB, raised to 0
    };
    const CodecTables& t = codecTables();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "b1 " << c.b1 << " lg[-1] " << c.lastLogGain);
        for (int32_t cw : {3, 171, 1023}) {
            CodecState state = freshState();
            state.gain.gainCoeffs[1] = c.b1;
            state.gain.logGainHistory[9] = c.lastLogGain;
            double v[kVectorSize];
            decodeVector(state, 3, cw, v, 0);
            for (int k = 0; k < kVectorSize; ++k) EXPECT_EQ(v[k], t.scaledCodebook[cw][k] * c.gain) << cw;
        }
    }
}

TEST(DecodeVector, OutputLimiting) {
    // Repeated loudest codewords drive the gain up to 60 dB; with the
    // all-pass starting filter the samples soon exceed 4095.
    const int32_t loud = 171;
    CodecState limited = freshState(), unlimited = freshState(), two = freshState();
    bool clipped = false;
    for (int32_t v = 0; v < 12; ++v) {
        SCOPED_TRACE(v);
        double a[kVectorSize], b[kVectorSize], c[kVectorSize];
        const CodecState unlimitedBefore = unlimited;
        decodeVector(limited, v, loud, a, 1);
        decodeVector(unlimited, v, loud, b, 0);
        decodeVector(two, v, loud, c, 2);
        // 0 and 2 both mean no limiting.
        EXPECT_TRUE(sameBits(b, c));
        EXPECT_TRUE(sameState(unlimited, two));
        // The log-gain comes from the excitation, not from the output.
        EXPECT_TRUE(std::memcmp(&limited.gain, &unlimited.gain, sizeof limited.gain) == 0);
        bool over = false;
        for (int k = 0; k < kVectorSize; ++k) {
            over = over || std::fabs(b[k]) > 4095.0;
            EXPECT_EQ(a[k], std::clamp(b[k], -4095.0, 4095.0)) << k;
            EXPECT_EQ(lastDecoded(limited, k), a[k]) << k;  // the limited value stays in the history
            EXPECT_EQ(lastDecoded(unlimited, k), b[k]) << k;
        }
        if (!clipped && over) {
            clipped = true;
            // Up to this vector both runs had the same state; the same call
            // without limiting gives the same vector only if nothing exceeds.
            CodecState again = unlimitedBefore;
            double d[kVectorSize];
            decodeVector(again, v, loud, d, 1);
            EXPECT_FALSE(sameBits(d, b));
        }
    }
    EXPECT_TRUE(clipped);

    // On ordinary speech nothing exceeds 4095, and the two modes leave the
    // same state bit for bit.
    const std::vector<int32_t> stream = loadCodewords("speech.cw");
    CodecState state = freshState();
    int ordinary = 0;
    for (int32_t v = 0; v < 3000; ++v) {
        CodecState copy = state;
        double a[kVectorSize], b[kVectorSize];
        decodeVector(state, v, stream[v], a, 1);
        decodeVector(copy, v, stream[v], b, 0);
        bool over = false;
        for (double x : b) over = over || std::fabs(x) > 4095.0;
        if (over) continue;
        ++ordinary;
        ASSERT_TRUE(sameBits(a, b)) << v;
        ASSERT_TRUE(sameState(state, copy)) << v;
    }
    EXPECT_GT(ordinary, 2900);
}

TEST(DecodeVector, LimitingActsAfterTheWholeVector) {
    // A filter with memory (y[k] = e[k] + 0.9 y[k-1] + 0.05 y[k-5]) at a gain
    // of 60 dB: a sample limited in the vector has still entered the later
    // samples of that vector with its unlimited value.
    const CodecTables& t = codecTables();
    for (int32_t cw = 0; cw < 1024; ++cw) {
        CodecState base = freshState();
        base.gain.logGainHistory[9] = 28.0;
        base.synth.synthCoeffs[1] = -0.9;
        base.synth.synthCoeffs[5] = -0.05;  // the next vector sees all five samples
        CodecState limited = base, unlimited = base;
        double a[kVectorSize], b[kVectorSize];
        decodeVector(unlimited, 3, cw, b, 0);
        // Wanted: an early sample beyond the limit and a later one inside it.
        int firstOver = -1, laterInside = -1;
        for (int k = 0; k < kVectorSize; ++k) {
            if (firstOver < 0 && std::fabs(b[k]) > 4095.0) firstOver = k;
            else if (firstOver >= 0 && std::fabs(b[k]) < 4095.0) laterInside = k;
        }
        if (laterInside < 0) continue;
        SCOPED_TRACE(cw);
        decodeVector(limited, 3, cw, a, 1);
        for (int k = 0; k < kVectorSize; ++k) EXPECT_EQ(a[k], std::clamp(b[k], -4095.0, 4095.0)) << k;
        EXPECT_NE(b[laterInside], t.scaledCodebook[cw][laterInside] * 1000.0);  // the memory mattered
        // The next vector sees the limited history.
        double next1[kVectorSize], next0[kVectorSize];
        decodeVector(limited, 4, 0, next1, 1);
        decodeVector(unlimited, 4, 0, next0, 1);
        EXPECT_FALSE(sameBits(next1, next0));
        return;
    }
    FAIL() << "no codeword gives a limited sample followed by an unlimited one";
}

TEST(DecodeStreams, MatchTheReferenceOutputs) {
    struct Stream {
        const char* codewords;
        bool postfilter;
        const char* reference;
    };
    const Stream streams[] = {{"speech.cw", false, "speech.pf0.raw"},
                              {"speech.cw", true, "speech.pf1.raw"},
                              {"random.cw", false, "random.pf0.raw"},
                              {"random.cw", true, "random.pf1.raw"}};
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.reference);
        EXPECT_EQ(decodeStream(loadCodewords(s.codewords), s.postfilter), readSamples(fixture(s.reference)));
    }
}

TEST(DecodeStreams, IndependentStreamsInOneProcess) {
    const std::vector<int32_t> speech = loadCodewords("speech.cw");
    const std::vector<int32_t> random = loadCodewords("random.cw");
    const std::vector<int16_t> speechRef = decodeStream(speech, true);
    const std::vector<int16_t> randomRef = decodeStream(random, true);

    // Interleaved vector by vector on one thread, each with its own records.
    {
        struct DecoderStream {
            const std::vector<int32_t>* codewords;
            CodecState state;
            PostfilterState pf{};
            int32_t counter = 0;
            std::vector<int16_t> out;
        };
        DecoderStream d[2];
        d[0].codewords = &speech;
        d[1].codewords = &random;
        for (DecoderStream& x : d) codecInit(x.state, x.counter);
        for (size_t i = 0; i < speech.size(); ++i) {
            for (DecoderStream& x : d) {
                if (i >= x.codewords->size()) continue;
                double v[kVectorSize];
                ASSERT_EQ(decodeVector(x.state, x.counter, (*x.codewords)[i], v, 1), DecodeResult::Ok);
                postfilterVector(x.pf, x.counter, v, v);
                for (double s : v) x.out.push_back(static_cast<int16_t>(std::clamp(nint(s * 8.0), -32768, 32767)));
                x.counter = nextVectorCounter(x.counter);
            }
        }
        EXPECT_EQ(d[0].out, speechRef);
        EXPECT_EQ(d[1].out, randomRef);
    }
    // Four streams on four threads at once.
    {
        std::vector<int16_t> out[4];
        std::thread threads[4];
        for (int i = 0; i < 4; ++i)
            threads[i] = std::thread([&, i] { out[i] = decodeStream(i % 2 == 0 ? speech : random, true); });
        for (std::thread& th : threads) th.join();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], i % 2 == 0 ? speechRef : randomRef) << i;
    }
}
