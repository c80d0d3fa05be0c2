// The vector counter wraps around after 2^31 vectors (to negative values) and
// again after 2^32 (to 0): a codeword file over 4 GiB, or an embedded stream
// after about 15.5 days. Every adaptation must go on across both wraps and
// the postfilter must not start again. A stream whose counter starts just
// below a wrap, at the phase of a fresh stream (a multiple of 4), must give
// bit for bit what a fresh stream gives: the decoder the reference signal
// files, the encoder the reference codewords, the scorer wsnrmeter's result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "console.h"
#include "postfilter_internal.h"
#include "streams.h"
#include "test_support.h"

using testsupport::fixture;
using testsupport::readFile;
using testsupport::readSamples;

namespace {

using namespace celpkit;

struct Start {
    const char* what;
    int32_t counter;  // the counter of the stream's first vector
};

// Each start is a multiple of 4 (the phase of a fresh stream) and lies a few
// thousand vectors before a wrap, so that most of the file is coded after it.
const Start kStarts[] = {
    {"from 0 (a fresh stream)", 0},
    {"across the wrap to negative counters", INT32_MAX - 3999},
    {"across the wrap back to 0", -4000},
    {"from the most negative counter", INT32_MIN},
};

// The library's stream records (on which the C interface and the programs
// are built), with the counter set as a stream that long would have it. The
// codec records cannot tell a counter that was started like this from one
// that got there vector by vector.
std::vector<int16_t> decodeFrom(const std::vector<int16_t>& codewords, int32_t postfilter, int32_t start) {
    DecoderStream decoder;
    decoderInit(decoder, postfilter);
    decoder.vectorCounter = start;
    std::vector<int16_t> samples(codewords.size() * kVectorSize);
    size_t decoded = 0;
    EXPECT_EQ(decodeCodewords(decoder, codewords.data(), codewords.size(), samples.data(), decoded),
              DecodeResult::Ok);
    return samples;
}

std::vector<int16_t> encodeFrom(const std::vector<int16_t>& signal, size_t vectors, int32_t start) {
    EncoderStream encoder;
    encoderInit(encoder);
    encoder.vectorCounter = start;
    std::vector<int16_t> codewords(vectors);
    encodeVectors(encoder, signal.data(), vectors, codewords.data());
    return codewords;
}

ScorerStream scoreFrom(const std::vector<int16_t>& signal, const std::vector<int16_t>& codewords, int32_t start) {
    ScorerStream scorer;
    scorerInit(scorer);
    scorer.vectorCounter = start;
    for (size_t v = 0; v < codewords.size(); ++v)
        EXPECT_EQ(scoreVector(scorer, signal.data() + v * kVectorSize, codewords[v]), DecodeResult::Ok);
    return scorer;
}

size_t firstDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

TEST(CounterWrap, DecoderGivesTheReferenceSignals) {
    const std::vector<int16_t> codewords = readSamples(fixture("speech.cw"));
    const struct {
        int32_t postfilter;
        const char* reference;
    } outputs[] = {{0, "speech.pf0.raw"}, {1, "speech.pf1.raw"}};
    for (const auto& output : outputs) {
        const std::vector<int16_t> reference = readSamples(fixture(output.reference));
        ASSERT_EQ(reference.size(), codewords.size() * kVectorSize);
        for (const Start& start : kStarts) {
            SCOPED_TRACE(std::string(output.reference) + ", " + start.what);
            const std::vector<int16_t> samples = decodeFrom(codewords, output.postfilter, start.counter);
            EXPECT_EQ(firstDifference(samples, reference), reference.size()) << "first differing sample";
        }
    }
}

TEST(CounterWrap, EncoderGivesTheReferenceCodewords) {
    const std::vector<int16_t> signal = readSamples(fixture("speech.raw"));
    const std::vector<int16_t> reference = readSamples(fixture("speech.cw"));
    ASSERT_GE(signal.size(), reference.size() * kVectorSize);
    for (const Start& start : kStarts) {
        SCOPED_TRACE(start.what);
        const std::vector<int16_t> codewords = encodeFrom(signal, reference.size(), start.counter);
        EXPECT_EQ(firstDifference(codewords, reference), reference.size()) << "first differing codeword";
    }
}

// The exhaustive search keys its trial decodes to the same phase.
TEST(CounterWrap, ExhaustiveSearchAcrossTheWrap) {
    const std::vector<int16_t> signal = readSamples(fixture("speech.raw"));
    const std::vector<int16_t> reference = readSamples(fixture("speech.cw"));
    constexpr int32_t kVectors = 320;  // 160 before the wrap, 160 after it
    for (int32_t start : {INT32_MAX - 159, -160}) {
        SCOPED_TRACE(start);
        CodecState state;
        int32_t counter;
        codecInit(state, counter);
        counter = start;
        for (int32_t v = 0; v < kVectors; ++v) {
            double input[kVectorSize];
            for (int k = 0; k < kVectorSize; ++k) input[k] = signal[v * kVectorSize + k] / kSignalScale;
            Codeword codeword;
            encodeVector(state, counter, input, codeword);
            ASSERT_EQ(codeword, reference[v]) << "vector " << v;
            counter = nextVectorCounter(counter);
        }
    }
}

TEST(CounterWrap, ScorerGivesWsnrmetersResult) {
    const std::vector<int16_t> signal = readSamples(fixture("speech.raw"));
    const std::vector<int16_t> codewords = readSamples(fixture("speech.cw"));
    const std::string result = readFile(fixture("wsnrmeter.speech.out"));
    const std::string resultLine = result.substr(result.rfind('\n', result.size() - 2) + 1);
    const ScorerStream fresh = scoreFrom(signal, codewords, 0);
    for (const Start& start : kStarts) {
        SCOPED_TRACE(start.what);
        const ScorerStream scorer = scoreFrom(signal, codewords, start.counter);
        EXPECT_EQ(std::memcmp(&scorer.codec, &fresh.codec, sizeof scorer.codec), 0) << "codec states differ";
        EXPECT_EQ(scorer.dbSum, fresh.dbSum);
        uint64_t count;
        float wsnr;
        scorerResult(scorer, count, wsnr);
        EXPECT_EQ(formatListLine({count, " segments above threshold, WSNR =", wsnr}) + "\n", resultLine);
    }
}

// The phase of every counter, across both wraps: 0, 1, 2, 3 without a break.
TEST(CounterWrap, PhaseRunsOnAcrossTheWraps) {
    for (int32_t start : {INT32_MAX - 7, -8}) {
        int32_t counter = start;
        for (int32_t v = 0; v < 16; ++v) {
            EXPECT_EQ(adaptationPhase(counter), v % 4) << "counter " << counter;
            counter = nextVectorCounter(counter);
        }
    }
}

// The postfilter record starts a stream on its first call, and again on a
// call with counter 0 that does not follow on its previous call (a counter
// started again by codecInit), exactly as postfilterReset does it; a counter
// that wraps around to 0 goes straight on.
TEST(CounterWrap, PostfilterStartsAgainOnlyWhenTheCounterIsStartedAgain) {
    const std::vector<int16_t> codewords = readSamples(fixture("speech.cw"));
    constexpr int32_t kFirst = 3001;  // vectors before the counter is started again
    struct Run {
        CodecState codec;
        PostfilterState pf;
        int32_t counter;
    };
    auto decodeInto = [&](Run& run, size_t from, size_t to, std::vector<double>& out) {
        for (size_t v = from; v < to; ++v) {
            double vec[kVectorSize];
            ASSERT_EQ(decodeVector(run.codec, run.counter, codewords[v], vec, 1), DecodeResult::Ok);
            postfilterVector(run.pf, run.counter, vec, vec);
            out.insert(out.end(), vec, vec + kVectorSize);
            run.counter = nextVectorCounter(run.counter);
        }
    };
    Run restarted{}, reset{};
    std::vector<double> first, second, expectedSecond;
    for (Run* run : {&restarted, &reset}) {
        codecInit(run->codec, run->counter);
        decodeInto(*run, 0, kFirst, first);
        codecInit(run->codec, run->counter);
    }
    postfilterReset(reset.pf);
    decodeInto(restarted, kFirst, codewords.size(), second);
    decodeInto(reset, kFirst, codewords.size(), expectedSecond);
    EXPECT_EQ(second, expectedSecond);
    EXPECT_EQ(std::memcmp(&restarted.pf, &reset.pf, sizeof restarted.pf), 0);
}
