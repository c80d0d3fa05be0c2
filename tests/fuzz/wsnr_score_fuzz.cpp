// Arbitrary signal bytes and codeword bytes: through scoreCodeword and the
// WSNR arithmetic, and through the real wsnrmeter program.
//
// Input: mode byte (bit 0: keep only the low 10 bits of every codeword, so
// that scoring runs through the whole file), signal blocks byte, codeword
// blocks byte (for either, 1..7 tiles its bytes to that many 512-byte blocks,
// 0 takes them as they are), two bytes of signal length, the signal bytes,
// then the codeword bytes.
//
// What must hold:
//  - scoreCodeword returns exactly the weighted error of an unclipped trial
//    decode on the state it was given, and leaves exactly the state of one
//    clipped decode and one weighting; it rejects an illegal codeword without
//    touching the state;
//  - every level, error, ratio and the WSNR are finite, errors not negative;
//  - wsnrmeter scores exactly the vectors whose five samples and codeword lie
//    in complete blocks, and prints the result line of that arithmetic in
//    list layout (60 characters), or "Illegal codeword encountered" instead;
//    it exits 0 with nothing on standard error.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

#include "blockfile.h"
#include "codec.h"
#include "console.h"
#include "dialogue_programs.h"
#include "streams.h"

using fuzzsupport::FuzzBytes;

namespace {

std::string filePart(const std::string& bytes, uint8_t blocks) {
    blocks &= 7;
    return blocks == 0 ? bytes : fuzzsupport::tile(bytes, 512u * blocks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace celpkit;
    FuzzBytes in(data, size);
    const uint8_t mode = in.byte();
    const uint8_t signalBlocks = in.byte();
    const uint8_t codewordBlocks = in.byte();
    const size_t signalLength = (in.byte() | (in.byte() << 8)) % (in.remaining() + 1);
    const std::string signalBytes = filePart(in.bytes(signalLength), signalBlocks);
    std::string codewordBytes = filePart(in.rest(), codewordBlocks);
    if (mode & 1)
        for (size_t k = 1; k < codewordBytes.size(); k += 2)
            codewordBytes[k] = static_cast<char>(codewordBytes[k] & 0x03);

    const std::string signalPath = fuzzsupport::scratchPath("signal.raw");
    const std::string codewordPath = fuzzsupport::scratchPath("codewords.cw");
    fuzzsupport::writeBytes(signalPath, signalBytes);
    fuzzsupport::writeBytes(codewordPath, codewordBytes);

    // Only values of complete blocks are ever read; a vector needs five
    // samples and a codeword.
    const std::vector<int32_t> samples = fuzzsupport::values16(signalBytes.substr(0, signalBytes.size() / 512 * 512));
    const std::vector<int32_t> codewords =
        fuzzsupport::values16(codewordBytes.substr(0, codewordBytes.size() / 512 * 512));
    const size_t vectors = std::min(samples.size() / 5, codewords.size());

    CodecState state;
    int32_t vectorCounter;
    codecInit(state, vectorCounter);
    const double errorFloor = static_cast<double>(0.01f);
    double dbSum = 0.0;
    int32_t count = 0;
    bool illegal = false;
    for (size_t v = 0; v < vectors; ++v) {
        const Codeword codeword = codewords[v];
        double input[kVectorSize];
        double sum = 0.0;
        for (int k = 0; k < kVectorSize; ++k) {
            input[k] = samples[5 * v + k] / 8.0;
            sum = sum + input[k] * input[k] / 5.0;
        }
        const double level = std::sqrt(sum);
        FUZZ_CHECK(std::isfinite(level), "level");

        const CodecState before = state;
        double error = -1.0;
        if (codeword < 0 || codeword > 1023) {
            FUZZ_CHECK(scoreCodeword(state, vectorCounter, input, codeword, error) == DecodeResult::IllegalCodeword,
                       "codeword " + std::to_string(codeword) + " accepted");
            FUZZ_CHECK(std::memcmp(&before, &state, sizeof state) == 0, "a rejected codeword changed the state");
            illegal = true;
            break;
        }
        FUZZ_CHECK(scoreCodeword(state, vectorCounter, input, codeword, error) == DecodeResult::Ok,
                   "codeword " + std::to_string(codeword) + " rejected");

        // The same step spelled out: an unclipped trial for the score, a
        // clipped decode and one weighting for the state.
        CodecState trial = before;
        double trialVector[kVectorSize];
        double trialError;
        decodeVector(trial, vectorCounter, codeword, trialVector, 0);
        weightedError(trial, vectorCounter, input, trialVector, trialError);
        CodecState committed = before;
        double committedError;
        decodeVector(committed, vectorCounter, codeword, trialVector, 1);
        weightedError(committed, vectorCounter, input, trialVector, committedError);
        FUZZ_CHECK(std::memcmp(&error, &trialError, sizeof error) == 0,
                   "score " + std::to_string(error) + " differs from the trial's " + std::to_string(trialError) +
                       " at vector " + std::to_string(v));
        FUZZ_CHECK(std::memcmp(&state, &committed, sizeof state) == 0,
                   "state after scoreCodeword differs from one clipped decode and weighting at vector " +
                       std::to_string(v));
        FUZZ_CHECK(std::isfinite(error) && error >= 0.0, "error " + std::to_string(error));
        FUZZ_CHECK(std::isfinite(committedError), "committed error");

        if (error < errorFloor) error = errorFloor;
        if (level > 10.0) {
            const double db = 20.0 * std::log10(level / error);
            FUZZ_CHECK(std::isfinite(db), "ratio in dB");
            dbSum = dbSum + db;
            count = count + 1;
        }
        vectorCounter = nextVectorCounter(vectorCounter);
    }
    if (count > 0) dbSum = dbSum / count;
    const float wsnr = static_cast<float>(dbSum);
    FUZZ_CHECK(std::isfinite(wsnr), "WSNR not finite");
    FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) <= vectors, "count");

    const std::string line = formatListLine({count, " segments above threshold, WSNR =", wsnr});
    FUZZ_CHECK(line.size() == 60, "result line of " + std::to_string(line.size()) + " characters: " + line);
    FUZZ_CHECK(std::stol(line.substr(0, 11)) == count, "count field: " + line);
    // The WSNR field: the extra blank, then 15 characters that read back as
    // the value to seven significant digits.
    const double shown = std::strtod(line.c_str() + 44, nullptr);
    FUZZ_CHECK(line[44] == ' ' && std::fabs(shown - wsnr) <= 5.01e-7 * std::fabs(static_cast<double>(wsnr)),
               "WSNR field: " + line);

    const fuzzsupport::ProgramRun run = fuzzsupport::runMain(wsnrmeterMain, signalPath + "\n" + codewordPath + "\n");
    const std::string prompts = "Input signal file name: \nInput codeword file name: \n";
    FUZZ_CHECK(run.status == 0, "wsnrmeter exit status " + std::to_string(run.status) + ": " + run.err);
    FUZZ_CHECK(fuzzsupport::onlyAudioWarnings(run.err, {&signalBytes, &codewordBytes}),
               "wsnrmeter wrote to standard error: " + run.err);
    const std::string expected = prompts + (illegal ? "Illegal codeword encountered" : line) + "\n";
    FUZZ_CHECK(run.out == expected, "wsnrmeter printed\n" + run.out + "expected\n" + expected);
    return 0;
}
