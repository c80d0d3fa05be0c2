// The literal reading of the codec (tests/literal) against the reference
// files and against the library, so that what the benchmarks measure the
// library against, and what the batch tests compare with, is itself right.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "literal_codec.h"
#include "streams.h"
#include "test_support.h"

namespace {

std::vector<uint16_t> codewordsOf(const std::vector<int16_t>& values) {
    return std::vector<uint16_t>(values.begin(), values.end());
}

TEST(LiteralCodec, DecodesTheReferenceFiles) {
    struct Case {
        const char* codewords;
        const char* samples;
        int postfilter;
    };
    for (const Case& c : {Case{"speech.cw", "speech.pf0.raw", 0}, Case{"speech.cw", "speech.pf1.raw", 1},
                          Case{"random.cw", "random.pf0.raw", 0}, Case{"random.cw", "random.pf1.raw", 1}}) {
        const auto cw = codewordsOf(testsupport::readSamples(testsupport::fixture(c.codewords)));
        const auto expected = testsupport::readSamples(testsupport::fixture(c.samples));
        literal::Decoder d;
        literal::decoderInit(d, c.postfilter);
        std::vector<int16_t> got(cw.size() * 5);
        ASSERT_EQ(literal::decode(d, cw.data(), cw.size(), got.data()), cw.size());
        // The reference files hold whole blocks of 256 samples only.
        got.resize(expected.size());
        EXPECT_TRUE(got == expected) << c.codewords << " postfilter " << c.postfilter;
    }
}

TEST(LiteralCodec, StopsBeforeAnIllegalCodeword) {
    std::vector<uint16_t> cw = {5, 900, 1023, 1024, 7};
    literal::Decoder d;
    literal::decoderInit(d, 1);
    std::vector<int16_t> out(cw.size() * 5);
    EXPECT_EQ(literal::decode(d, cw.data(), cw.size(), out.data()), 3u);
    EXPECT_EQ(d.counter, 3);
}

TEST(LiteralCodec, ScoresAsTheLibrary) {
    const auto x = testsupport::readSamples(testsupport::fixture("speech.raw"));
    const auto cw = codewordsOf(testsupport::readSamples(testsupport::fixture("speech.cw")));
    const size_t n = std::min(cw.size(), x.size() / 5);
    literal::Scorer s;
    literal::scorerInit(s);
    ASSERT_EQ(literal::score(s, x.data(), cw.data(), n), n);
    celpkit::ScorerStream lib;
    celpkit::scorerInit(lib);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(celpkit::scoreVector(lib, &x[5 * i], cw[i]), celpkit::DecodeResult::Ok);
    uint64_t count;
    float wsnr;
    celpkit::scorerResult(lib, count, wsnr);
    EXPECT_EQ(s.counted, count);
    EXPECT_EQ(literal::scorerWsnr(s), wsnr);
    // wsnrmeter's reference output for the whole file.
    EXPECT_NE(testsupport::readFile(testsupport::fixture("wsnrmeter.speech.out")).find(std::to_string(count)),
              std::string::npos);
}

TEST(LiteralCodec, EncodesAsTheReferenceCodewords) {
    const auto x = testsupport::readSamples(testsupport::fixture("speech.raw"));
    const auto cw = codewordsOf(testsupport::readSamples(testsupport::fixture("speech.cw")));
    // The exhaustive search costs 1024 trial decodes a vector: the first
    // 400 vectors (the speech starts at vector 22).
    const size_t n = 400;
    literal::Encoder e;
    literal::encoderInit(e);
    std::vector<uint16_t> got(n);
    literal::encode(e, x.data(), n, got.data());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], cw[i]) << "vector " << i;
}

}  // namespace
