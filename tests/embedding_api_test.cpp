// The embedding API (celpkit.h) against the programs it stands for: the
// decoder against cwdecode's files, the encoder against the reference
// codewords, the scorer against wsnrmeter's result lines; and independent
// objects on threads of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "blockfile.h"
#include "streams.h"
#include "console.h"
#include "test_support.h"

using testsupport::fixture;
using testsupport::readFile;
using testsupport::readSamples;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeSamples;

namespace {

// Decodes a whole stream; stops at an illegal codeword like cwdecode.
std::vector<int16_t> decodeAll(const std::vector<int16_t>& codewords, int32_t postfilter) {
    celpkit::DecoderStream decoder;
    celpkit::decoderInit(decoder, postfilter);
    std::vector<int16_t> samples(codewords.size() * celpkit::kVectorSize);
    size_t decoded = 0;
    celpkit::decodeCodewords(decoder, codewords.data(), codewords.size(), samples.data(), decoded);
    samples.resize(decoded * celpkit::kVectorSize);
    return samples;
}

// What a block file keeps of a run of values: whole blocks of 256 only.
std::vector<int16_t> wholeBlocks(std::vector<int16_t> values) {
    values.resize(values.size() / celpkit::kBlockSize * celpkit::kBlockSize);
    return values;
}

// The first difference between two sample runs, for readable failures.
std::string firstDifference(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
    if (got.size() != want.size())
        return "sizes differ: " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    auto at = std::mismatch(got.begin(), got.end(), want.begin());
    if (at.first == got.end()) return "";
    return "value " + std::to_string(at.first - got.begin()) + ": " + std::to_string(*at.first) + " vs " +
           std::to_string(*at.second);
}

std::string wsnrLine(const std::vector<int16_t>& signal, const std::vector<int16_t>& codewords) {
    celpkit::ScorerStream scorer;
    celpkit::scorerInit(scorer);
    const std::vector<int16_t> blocks = wholeBlocks(signal);
    const size_t vectors = std::min(blocks.size() / celpkit::kVectorSize, wholeBlocks(codewords).size());
    for (size_t v = 0; v < vectors; ++v) {
        if (celpkit::scoreVector(scorer, blocks.data() + v * celpkit::kVectorSize, codewords[v]) !=
            celpkit::DecodeResult::Ok)
            return "Illegal codeword encountered";
    }
    uint64_t count;
    float wsnr;
    celpkit::scorerResult(scorer, count, wsnr);
    return celpkit::formatListLine({count, " segments above threshold, WSNR =", wsnr});
}

const std::string kWsnrPrompts = "Input signal file name: \nInput codeword file name: \n";

}  // namespace

TEST(EmbeddingDecoder, WritesWhatCwdecodeWrites) {
    for (const char* stream : {"speech", "random"}) {
        const std::vector<int16_t> codewords = readSamples(fixture(std::string(stream) + ".cw"));
        for (int32_t postfilter : {0, 1}) {
            SCOPED_TRACE(std::string(stream) + " postfilter " + std::to_string(postfilter));
            const auto want = readSamples(fixture(std::string(stream) + ".pf" + std::to_string(postfilter) + ".raw"));
            EXPECT_EQ(firstDifference(decodeAll(codewords, postfilter), want), "");
        }
    }
}

TEST(EmbeddingDecoder, OnlyAnswerOneSwitchesThePostfilterOn) {
    const auto codewords = readSamples(fixture("random.cw"));
    const auto plain = readSamples(fixture("random.pf0.raw"));
    for (int32_t answer : {0, 2, -1}) EXPECT_EQ(firstDifference(decodeAll(codewords, answer), plain), "") << answer;
}

TEST(EmbeddingDecoder, IllegalCodewordStopsWithoutChangingTheDecoder) {
    std::vector<int16_t> codewords = readSamples(fixture("random.cw"));
    const auto want = readSamples(fixture("random.pf1.raw"));
    const size_t bad = 700;
    std::vector<int16_t> withBad = codewords;
    withBad.insert(withBad.begin() + bad, 1024);
    withBad.resize(codewords.size());

    celpkit::DecoderStream decoder;
    celpkit::decoderInit(decoder, 1);
    std::vector<int16_t> samples(withBad.size() * celpkit::kVectorSize);
    size_t decoded = 99;
    EXPECT_EQ(celpkit::decodeCodewords(decoder, withBad.data(), withBad.size(), samples.data(), decoded),
              celpkit::DecodeResult::IllegalCodeword);
    EXPECT_EQ(decoded, bad);
    EXPECT_EQ(decoder.vectorCounter, static_cast<int32_t>(bad));
    samples.resize(decoded * celpkit::kVectorSize);
    EXPECT_EQ(firstDifference(samples, std::vector<int16_t>(want.begin(), want.begin() + samples.size())), "");

    // cwdecode keeps the whole blocks written before the bad codeword.
    TempDir dir;
    writeSamples(dir / "bad.cw", withBad);
    auto run = runProgram("cwdecode", "bad.cw\nout.raw\n1\n", {}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(firstDifference(readSamples(dir / "out.raw"), wholeBlocks(samples)), "");

    // Every illegal value is refused, and the samples are left as they were.
    int16_t vector[celpkit::kVectorSize] = {1, 2, 3, 4, 5};
    for (int32_t value : {-1, -32768, 1024, 32767}) {
        EXPECT_EQ(celpkit::decodeCodeword(decoder, value, vector), celpkit::DecodeResult::IllegalCodeword);
        EXPECT_EQ(std::vector<int16_t>(vector, vector + 5), (std::vector<int16_t>{1, 2, 3, 4, 5}));
    }

    // Going on past the refused codewords continues the stream as if they
    // had never been there.
    std::vector<int16_t> rest(codewords.begin() + bad, codewords.end());
    std::vector<int16_t> more(rest.size() * celpkit::kVectorSize);
    EXPECT_EQ(celpkit::decodeCodewords(decoder, rest.data(), rest.size(), more.data(), decoded),
              celpkit::DecodeResult::Ok);
    EXPECT_EQ(decoded, rest.size());
    EXPECT_EQ(firstDifference(more, std::vector<int16_t>(want.begin() + bad * celpkit::kVectorSize, want.end())), "");
}

TEST(EmbeddingDecoder, IndependentDecodersOnThreads) {
    // Four streams at once, each on its own thread with its own decoder; each
    // must come out as if it had been decoded alone.
    struct Job {
        const char* codewords;
        int32_t postfilter;
        const char* expected;
        std::vector<int16_t> output;
    };
    Job jobs[] = {{"speech.cw", 1, "speech.pf1.raw", {}},
                  {"random.cw", 1, "random.pf1.raw", {}},
                  {"speech.cw", 0, "speech.pf0.raw", {}},
                  {"random.cw", 0, "random.pf0.raw", {}}};
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        threads.emplace_back([&job] {
            const auto codewords = readSamples(fixture(job.codewords));
            // Vector by vector, so that the threads interleave finely.
            celpkit::DecoderStream decoder;
            celpkit::decoderInit(decoder, job.postfilter);
            int16_t samples[celpkit::kVectorSize];
            for (int16_t cw : codewords) {
                if (celpkit::decodeCodeword(decoder, cw, samples) != celpkit::DecodeResult::Ok) break;
                job.output.insert(job.output.end(), samples, samples + celpkit::kVectorSize);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const Job& job : jobs) EXPECT_EQ(firstDifference(job.output, readSamples(fixture(job.expected))), "") << job.expected;
}

TEST(EmbeddingEncoder, ChoosesTheReferenceCodewords) {
    // The first five blocks of codewords, in two calls of different sizes,
    // with a second encoder on another thread doing the same at once.
    const auto signal = readSamples(fixture("speech.raw"));
    const auto reference = readSamples(fixture("speech.cw"));
    constexpr size_t vectors = 5 * celpkit::kBlockSize;
    std::vector<int16_t> want(reference.begin(), reference.begin() + vectors);

    auto encode = [&signal](std::vector<int16_t>& codewords) {
        celpkit::EncoderStream encoder;
        celpkit::encoderInit(encoder);
        codewords.assign(vectors, -1);
        const size_t first = 333;
        celpkit::encodeVectors(encoder, signal.data(), first, codewords.data());
        celpkit::encodeVectors(encoder, signal.data() + first * celpkit::kVectorSize, vectors - first,
                               codewords.data() + first);
        EXPECT_EQ(encoder.vectorCounter, static_cast<int32_t>(vectors));
    };
    std::vector<int16_t> a, b;
    std::thread other(encode, std::ref(b));
    encode(a);
    other.join();
    EXPECT_EQ(firstDifference(a, want), "");
    EXPECT_EQ(firstDifference(b, want), "");

    // One vector at a time gives the same.
    celpkit::EncoderStream encoder;
    celpkit::encoderInit(encoder);
    for (size_t v = 0; v < 40; ++v) {
        celpkit::Codeword cw = -1;
        celpkit::encodeSamples(encoder, signal.data() + v * celpkit::kVectorSize, cw);
        ASSERT_EQ(cw, want[v]) << "vector " << v;
    }
}

TEST(EmbeddingScorer, GivesWsnrmeterResults) {
    const auto signal = readSamples(fixture("speech.raw"));
    for (const char* stream : {"speech", "random"}) {
        SCOPED_TRACE(stream);
        const std::string out = readFile(fixture(std::string("wsnrmeter.") + stream + ".out"));
        ASSERT_EQ(out.substr(0, kWsnrPrompts.size()), kWsnrPrompts);
        std::string line = out.substr(kWsnrPrompts.size());
        if (!line.empty() && line.back() == '\n') line.pop_back();
        EXPECT_EQ(wsnrLine(signal, readSamples(fixture(std::string(stream) + ".cw"))), line);
    }
}

TEST(EmbeddingScorer, QuietVectorsAndIllegalCodewords) {
    // Silence scores no vector: WSNR 0, as wsnrmeter reports it.
    celpkit::ScorerStream scorer;
    celpkit::scorerInit(scorer);
    const int16_t silence[celpkit::kVectorSize] = {0, 0, 0, 0, 0};
    for (int v = 0; v < 100; ++v) ASSERT_EQ(celpkit::scoreVector(scorer, silence, 0), celpkit::DecodeResult::Ok);
    uint64_t count = 1;
    float wsnr = -1.0f;
    celpkit::scorerResult(scorer, count, wsnr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(wsnr, 0.0f);
    EXPECT_EQ(scorer.vectorCounter, 100);

    // A level of exactly 10.0 (samples of 80) does not count; 81 does.
    const int16_t at[celpkit::kVectorSize] = {80, -80, 80, -80, 80};
    const int16_t above[celpkit::kVectorSize] = {81, -81, 81, -81, 81};
    ASSERT_EQ(celpkit::scoreVector(scorer, at, 5), celpkit::DecodeResult::Ok);
    celpkit::scorerResult(scorer, count, wsnr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(celpkit::scoreVector(scorer, above, 5), celpkit::DecodeResult::Ok);
    celpkit::scorerResult(scorer, count, wsnr);
    EXPECT_EQ(count, 1u);

    // An illegal codeword is refused and leaves the scorer as it was.
    const celpkit::ScorerStream before = scorer;
    EXPECT_EQ(celpkit::scoreVector(scorer, above, 1024), celpkit::DecodeResult::IllegalCodeword);
    EXPECT_EQ(celpkit::scoreVector(scorer, above, -1), celpkit::DecodeResult::IllegalCodeword);
    EXPECT_EQ(std::memcmp(&before.codec, &scorer.codec, sizeof scorer.codec), 0);
    EXPECT_EQ(before.vectorCounter, scorer.vectorCounter);
    EXPECT_EQ(before.dbSum, scorer.dbSum);
    EXPECT_EQ(before.count, scorer.count);
}
