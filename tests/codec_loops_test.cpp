// The loops of cwdecode, cwencode and wsnrmeter as functions of the programs'
// library (codec_programs.h), called directly on open block files: the
// reference files come out, an illegal codeword ends a loop at its place, and
// the files are left open for the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockfile.h"
#include "codec_programs.h"
#include "console.h"
#include "test_support.h"

using testsupport::fixture;
using testsupport::readFile;
using testsupport::readSamples;
using testsupport::TempDir;
using testsupport::writeSamples;

namespace {

// Rebuilds wsnrmeter's result line from the scorer's state. scorerResult fills the two variables
// through references, so it has to run before the line is formatted. The text carries no line end,
// to match referenceLine.
std::string wsnrLine(const celpkit::ScorerStream& scorer) {
    uint64_t count;
    float wsnr;
    celpkit::scorerResult(scorer, count, wsnr);
    return celpkit::formatListLine({count, " segments above threshold, WSNR =", wsnr});
}

// The result line of wsnrmeter's reference output (its last line).
std::string referenceLine(const std::string& name) {
    // The final line end is removed first, since rfind would otherwise find that one and return an
    // empty string. For "a\nb\n", the shortened text is "a\nb", the line end is found at 1, and
    // the result is "b". The file must not be empty.
    std::string text = readFile(fixture(name));
    text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

}  // namespace

TEST(CodecLoops, GiveTheReferenceFiles) {
    TempDir dir;
    using celpkit::BlockFile;
    using celpkit::kFirstUnit;
    using celpkit::kSecondUnit;
    for (const char* stream : {"speech", "random"})
        for (int32_t postfilter : {0, 1}) {
            SCOPED_TRACE(std::string(stream) + " postfilter " + std::to_string(postfilter));
            BlockFile in, out;
            celpkit::openBlockFile(in, kFirstUnit, fixture(std::string(stream) + ".cw").string(), celpkit::kOpenRead);
            celpkit::openBlockFile(out, kSecondUnit, (dir / "out.raw").string(), celpkit::kOpenWrite);
            celpkit::DecoderStream decoder;
            // The stream has to be initialised before the loop sees it; a fresh one for each
            // combination keeps the past of one file out of the next.
            celpkit::decoderInit(decoder, postfilter);
            EXPECT_EQ(celpkit::decodeStream(in, out, decoder), celpkit::StreamEnd::EndOfInput);
            celpkit::closeBlockFile(in);
            // The loop leaves both files open, so the test closes them. The output is closed
            // before it is read back.
            celpkit::closeBlockFile(out);
            EXPECT_EQ(readFile(dir / "out.raw"),
                      readFile(fixture(std::string(stream) + ".pf" + std::to_string(postfilter) + ".raw")));
        }
    {
        BlockFile in, out;
        celpkit::openBlockFile(in, kFirstUnit, fixture("speech.raw").string(), celpkit::kOpenRead);
        celpkit::openBlockFile(out, kSecondUnit, (dir / "out.cw").string(), celpkit::kOpenWrite);
        celpkit::EncoderStream encoder;
        celpkit::encoderInit(encoder);
        celpkit::encodeStream(in, out, encoder, false);
        celpkit::closeBlockFile(in);
        celpkit::closeBlockFile(out);
        // The end of the loop is judged by its output alone: the file must match the reference
        // byte for byte.
        EXPECT_EQ(readFile(dir / "out.cw"), readFile(fixture("speech.cw")));
    }
    for (const char* stream : {"speech", "random"}) {
        SCOPED_TRACE(stream);
        BlockFile signal, codewords;
        // The signal is the speech file for both codeword files. For "random" the codewords do not
        // belong to it, and the reference output was made with that same pairing.
        celpkit::openBlockFile(signal, kFirstUnit, fixture("speech.raw").string(), celpkit::kOpenRead);
        celpkit::openBlockFile(codewords, kSecondUnit, fixture(std::string(stream) + ".cw").string(),
                               celpkit::kOpenRead);
        celpkit::ScorerStream scorer;
        celpkit::scorerInit(scorer);
        EXPECT_EQ(celpkit::rateStreams(signal, codewords, scorer), celpkit::StreamEnd::EndOfInput);
        // Comparing the formatted line checks the count, the WSNR figure and the layout together.
        EXPECT_EQ(wsnrLine(scorer), referenceLine(std::string("wsnrmeter.") + stream + ".out"));
    }
}

TEST(CodecLoops, StopAtAnIllegalCodeword) {
    TempDir dir;
    std::vector<int16_t> codewords = readSamples(fixture("speech.cw"));
    const size_t bad = 600;  // inside the third block of codewords
    // With 256 codewords to a block, index 600 lies at offset 88 of the third block, so the loop
    // has to stop in the middle of a block it has already read.
    codewords[bad] = 1024;
    writeSamples(dir / "bad.cw", codewords);

    celpkit::BlockFile in, out;
    celpkit::openBlockFile(in, celpkit::kFirstUnit, (dir / "bad.cw").string(), celpkit::kOpenRead);
    celpkit::openBlockFile(out, celpkit::kSecondUnit, (dir / "out.raw").string(), celpkit::kOpenWrite);
    celpkit::DecoderStream decoder;
    celpkit::decoderInit(decoder, 1);
    EXPECT_EQ(celpkit::decodeStream(in, out, decoder), celpkit::StreamEnd::IllegalCodeword);
    // The counter holds the vectors completed before the stop, which equals the zero-based index
    // of the bad codeword.
    EXPECT_EQ(decoder.vectorCounter, static_cast<int32_t>(bad));
    celpkit::closeBlockFile(in);
    celpkit::closeBlockFile(out);
    // The whole blocks of the samples before it.
    const std::string want = readFile(fixture("speech.pf1.raw")).substr(0, bad * 5 / 256 * 256 * 2);
    // The 600 good vectors give 3000 samples, or 11 whole blocks of 256. These are 2816 samples or
    // 5632 bytes; the remaining 184 samples do not reach the file.
    EXPECT_EQ(readFile(dir / "out.raw"), want);

    celpkit::BlockFile signal, words;
    celpkit::openBlockFile(signal, celpkit::kFirstUnit, fixture("speech.raw").string(), celpkit::kOpenRead);
    celpkit::openBlockFile(words, celpkit::kSecondUnit, (dir / "bad.cw").string(), celpkit::kOpenRead);
    celpkit::ScorerStream scorer;
    celpkit::scorerInit(scorer);
    EXPECT_EQ(celpkit::rateStreams(signal, words, scorer), celpkit::StreamEnd::IllegalCodeword);
    // The scorer stops at the same place as the decoder: 600 vectors are rated and the bad one is
    // not counted.
    EXPECT_EQ(scorer.vectorCounter, static_cast<int32_t>(bad));
}
