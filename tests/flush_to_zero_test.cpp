// A host program built with -ffast-math runs with flush-to-zero and
// denormals-are-zero switched on (gcc's crtfastmath sets them at start-up).
// The library must still give the programs' bits, and must give the host its
// own mode back. The test sets that mode itself and shows both halves:
//  - it matters: the codec's internal functions, called directly in that mode,
//    encode differently. The input is speech, then long silence, then speech:
//    in the silence the weighting filter's recursive correlations decay by
//    half every fourth vector until, after about 4000 vectors, they enter the
//    denormal range, where flush-to-zero replaces them by zero and the filter
//    adapts differently from then on;
//  - the C interface, called in the same mode, gives exactly what cwencode,
//    cwdecode and wsnrmeter give (run normally), and the mode is unchanged
//    when it returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "celpkit/celpkit.h"
#include "console.h"
#include "streams.h"
#include "test_support.h"

using testsupport::fixture;
using testsupport::readSamples;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeSamples;

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kCanFlush = true;
// The mode as a -ffast-math program has it: FTZ (bit 15) and DAZ (bit 6).
constexpr unsigned kFlushBits = 0x8040u;
// The control bits only: the exception flags (bits 0..5) are sticky status,
// which the library's arithmetic may raise like any other.
unsigned currentMode() { return _mm_getcsr() & ~0x3Fu; }
void setMode(unsigned mode) { _mm_setcsr(mode | (_mm_getcsr() & 0x3Fu)); }
bool flushing() { return (currentMode() & kFlushBits) == kFlushBits; }
#elif defined(__aarch64__)
constexpr bool kCanFlush = true;
constexpr unsigned long kFlushBits = 1ul << 24;  // FPCR.FZ
unsigned long currentMode() {
    unsigned long fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
void setMode(unsigned long mode) { __asm__ volatile("msr fpcr, %0" : : "r"(mode)); }
bool flushing() { return (currentMode() & kFlushBits) == kFlushBits; }
#else
constexpr bool kCanFlush = false;
constexpr unsigned kFlushBits = 0;
unsigned currentMode() { return 0; }
void setMode(unsigned) {}
bool flushing() { return false; }
#endif

// Flush-to-zero (and denormals-are-zero where there is such a bit) for the
// lifetime of the object.
class FlushToZero {
public:
    FlushToZero() : saved_(currentMode()) { setMode(saved_ | kFlushBits); }
    ~FlushToZero() { setMode(saved_); }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    decltype(currentMode()) saved_;
};

// Speech (vectors 0..499 of the fixture), 5000 vectors of silence, speech
// again (vectors 500..1143): 6144 vectors, whole blocks of samples and of
// codewords.
std::vector<int16_t> speechSilenceSpeech() {
    const std::vector<int16_t> speech = readSamples(fixture("speech.raw"));
    const size_t v = CELPKIT_VECTOR_SIZE;
    std::vector<int16_t> signal(speech.begin(), speech.begin() + 500 * v);
    signal.resize(signal.size() + 5000 * v, 0);
    signal.insert(signal.end(), speech.begin() + 500 * v, speech.begin() + 1144 * v);
    return signal;
}

size_t firstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

}  // namespace

TEST(FlushToZero, TheCInterfaceKeepsTheProgramsBitsUnderAFastMathHost) {
    if (!kCanFlush) GTEST_SKIP() << "no flush-to-zero control on this processor";
    const std::vector<int16_t> signal = speechSilenceSpeech();
    const size_t vectors = signal.size() / CELPKIT_VECTOR_SIZE;
    ASSERT_EQ(signal.size() % (CELPKIT_BLOCK_SIZE * CELPKIT_VECTOR_SIZE), 0u);

    // The programs' results, in their normal mode.
    TempDir dir;
    writeSamples(dir / "in.raw", signal);
    ASSERT_EQ(runProgram("cwencode", "in.raw\nin.cw\n", {}, dir.path()).exitStatus, 0);
    ASSERT_EQ(runProgram("cwdecode", "in.cw\nout0.raw\n0\n", {}, dir.path()).exitStatus, 0);
    ASSERT_EQ(runProgram("cwdecode", "in.cw\nout1.raw\n1\n", {}, dir.path()).exitStatus, 0);
    const testsupport::RunResult rated = runProgram("wsnrmeter", "in.raw\nin.cw\n", {}, dir.path());
    ASSERT_EQ(rated.exitStatus, 0);
    const std::vector<int16_t> fileCodewords = readSamples(dir / "in.cw");
    ASSERT_EQ(fileCodewords.size(), vectors);
    const std::vector<uint16_t> reference(fileCodewords.begin(), fileCodewords.end());

    FlushToZero fastMathHost;
    ASSERT_TRUE(flushing());
    const auto hostMode = currentMode();

    // It matters: the internal encoder in this mode leaves the reference
    // after the silence.
    {
        celpkit::EncoderStream encoder;
        celpkit::encoderInit(encoder);
        std::vector<int16_t> codewords(vectors);
        celpkit::encodeVectors(encoder, signal.data(), vectors, codewords.data());
        const std::vector<uint16_t> flushed(codewords.begin(), codewords.end());
        const size_t first = firstDifference(flushed, reference);
        EXPECT_LT(first, vectors) << "flush-to-zero changed nothing: the input no longer reaches denormals";
        EXPECT_GT(first, 4000u) << "the difference should start late in the silence";
    }

    // The C interface in the same mode: the programs' codewords.
    celpkit_encoder* encoder = celpkit_encoder_create();
    ASSERT_NE(encoder, nullptr);
    std::vector<uint16_t> codewords(vectors);
    ASSERT_EQ(celpkit_encoder_encode(encoder, signal.data(), vectors, codewords.data()), CELPKIT_OK);
    EXPECT_EQ(currentMode(), hostMode) << "the host's floating-point mode was not given back";
    EXPECT_EQ(firstDifference(codewords, reference), vectors) << "codeword differs from cwencode's";
    celpkit_encoder_destroy(encoder);

    // Decoding, vector by vector and in one run, with and without the
    // postfilter: cwdecode's samples.
    for (int postfilter : {CELPKIT_POSTFILTER_OFF, CELPKIT_POSTFILTER_ON}) {
        SCOPED_TRACE("postfilter " + std::to_string(postfilter));
        const std::vector<int16_t> want = readSamples(dir / ("out" + std::to_string(postfilter) + ".raw"));
        celpkit_decoder* decoder = celpkit_decoder_create(postfilter);
        celpkit_decoder* single = celpkit_decoder_create(postfilter);
        ASSERT_NE(decoder, nullptr);
        ASSERT_NE(single, nullptr);
        std::vector<int16_t> samples(vectors * CELPKIT_VECTOR_SIZE), one(vectors * CELPKIT_VECTOR_SIZE);
        size_t decoded = 0;
        ASSERT_EQ(celpkit_decoder_decode(decoder, reference.data(), vectors, samples.data(), &decoded), CELPKIT_OK);
        for (size_t v = 0; v < vectors; ++v)
            ASSERT_EQ(celpkit_decoder_decode_vector(single, reference[v], one.data() + v * CELPKIT_VECTOR_SIZE),
                      CELPKIT_OK);
        EXPECT_TRUE(samples == want);
        EXPECT_TRUE(one == want);
        EXPECT_EQ(currentMode(), hostMode);
        celpkit_decoder_destroy(decoder);
        celpkit_decoder_destroy(single);
    }

    // Rating: wsnrmeter's line.
    celpkit_scorer* scorer = celpkit_scorer_create();
    ASSERT_NE(scorer, nullptr);
    ASSERT_EQ(celpkit_scorer_score(scorer, signal.data(), reference.data(), vectors, nullptr), CELPKIT_OK);
    celpkit_wsnr_result result;
    ASSERT_EQ(celpkit_scorer_result(scorer, &result), CELPKIT_OK);
    celpkit_scorer_destroy(scorer);
    EXPECT_EQ(currentMode(), hostMode);
    const std::string line =
        celpkit::formatListLine({result.counted, " segments above threshold, WSNR =", result.wsnr_db});
    EXPECT_EQ(rated.out, "Input signal file name: \nInput codeword file name: \n" + line + "\n");
}
