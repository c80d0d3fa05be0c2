// Arbitrary bytes as a codeword file: through the block reader, decodeVector
// and postfilterVector, and through the real cwdecode program.
//
// Input: one mode byte, then the codeword file.
//   bit 0: postfilter on;
//   bit 1: keep only the low 10 bits of every value, so that decoding runs
//          through the whole file instead of stopping at the first illegal
//          codeword;
//   bit 2: the output file exists before the run (and must keep its old
//          contents when no complete block is written).
//
// What must hold:
//  - the reader delivers exactly the sign-extended little-endian values of the
//    whole 512-byte blocks, then raises endFlag without touching the value;
//  - an illegal codeword is rejected without changing the codec state;
//  - every decoded sample is finite and within +-4095, every postfiltered
//    sample finite, and the codec state stays finite;
//  - cwdecode writes exactly the complete blocks of the saturated, rounded
//    samples (or leaves an existing file alone when there is none), prints
//    "Illegal codeword encountered" exactly when it meets one, and exits 0
//    with nothing on standard error.
#include <cmath>
#include <cstring>

#include "fuzz_support.h"

#include "blockfile.h"
#include "codec.h"
#include "console.h"
#include "dialogue_programs.h"
#include "streams.h"

using fuzzsupport::FuzzBytes;

namespace {

const std::string kOldContents = "contents from before the run";

bool stateIsFinite(const celpkit::CodecState& state) {
    const auto* values = reinterpret_cast<const double*>(&state);
    for (size_t i = 0; i < sizeof state / sizeof(double); ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

std::string sampleBytes(const std::vector<int32_t>& samples, size_t count) {
    std::string bytes;
    for (size_t k = 0; k < count; ++k) {
        int32_t v = samples[k] > 32767 ? 32767 : samples[k] < -32768 ? -32768 : samples[k];
        auto raw = static_cast<uint16_t>(static_cast<int16_t>(v));
        bytes.push_back(static_cast<char>(raw & 0xFF));
        bytes.push_back(static_cast<char>(raw >> 8));
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace celpkit;
    FuzzBytes in(data, size);
    const uint8_t mode = in.byte();
    const bool postfilterOn = (mode & 1) != 0;
    const bool legalOnly = (mode & 2) != 0;
    const bool outputExists = (mode & 4) != 0;
    std::string fileBytes = in.rest();
    if (legalOnly)
        for (size_t k = 1; k < fileBytes.size(); k += 2) fileBytes[k] = static_cast<char>(fileBytes[k] & 0x03);

    const std::string inputPath = fuzzsupport::scratchPath("codewords.cw");
    const std::string outputPath = fuzzsupport::scratchPath("decoded.raw");
    fuzzsupport::writeBytes(inputPath, fileBytes);

    // What the file holds, value by value, and what a reader may deliver.
    const std::vector<int32_t> fileValues = fuzzsupport::values16(fileBytes);
    const size_t deliverable = fileBytes.size() / 512 * 256;

    BlockFile file;
    openBlockFile(file, kFirstUnit, inputPath, kOpenRead);
    CodecState state;
    PostfilterState postfilter{};
    int32_t vectorCounter = -1;
    codecInit(state, vectorCounter);
    FUZZ_CHECK(vectorCounter == 0, "codecInit must set the counter to 0");
    FUZZ_CHECK(stateIsFinite(state), "initial state");

    std::vector<int32_t> samples;
    bool illegal = false;
    size_t delivered = 0;
    int32_t endFlag = 0;
    for (;;) {
        int32_t codeword = 0x5a5a;
        const int32_t positionBefore = file.position;
        readBlockValue(file, codeword, endFlag);
        if (endFlag == 1) {
            FUZZ_CHECK(codeword == 0x5a5a, "the end of the file changed the value argument");
            FUZZ_CHECK(file.position == positionBefore, "the end of the file moved the position");
            FUZZ_CHECK(delivered == deliverable,
                       "delivered " + std::to_string(delivered) + " of " + std::to_string(deliverable) + " values");
            break;
        }
        FUZZ_CHECK(delivered < deliverable, "a value of an incomplete block was delivered");
        FUZZ_CHECK(codeword == fileValues[delivered],
                   "value " + std::to_string(delivered) + " read as " + std::to_string(codeword) + ", file holds " +
                       std::to_string(fileValues[delivered]));
        ++delivered;

        double decoded[kVectorSize];
        if (codeword < 0 || codeword > 1023) {
            CodecState before = state;
            FUZZ_CHECK(decodeVector(state, vectorCounter, codeword, decoded, 1) == DecodeResult::IllegalCodeword,
                       "codeword " + std::to_string(codeword) + " accepted");
            FUZZ_CHECK(std::memcmp(&before, &state, sizeof state) == 0, "a rejected codeword changed the state");
            illegal = true;
            break;
        }
        FUZZ_CHECK(decodeVector(state, vectorCounter, codeword, decoded, 1) == DecodeResult::Ok,
                   "codeword " + std::to_string(codeword) + " rejected");
        for (double y : decoded)
            FUZZ_CHECK(std::isfinite(y) && y >= -4095.0 && y <= 4095.0,
                       "decoded sample " + std::to_string(y) + " at vector " + std::to_string(vectorCounter));
        FUZZ_CHECK(stateIsFinite(state), "state not finite after vector " + std::to_string(vectorCounter));
        if (postfilterOn) {
            postfilterVector(postfilter, vectorCounter, decoded, decoded);
            for (double y : decoded)
                FUZZ_CHECK(std::isfinite(y), "postfiltered sample not finite at vector " + std::to_string(vectorCounter));
        }
        for (double y : decoded) {
            const int32_t s = nint(y * kSignalScale);
            if (!postfilterOn) FUZZ_CHECK(s >= -32760 && s <= 32760, "output sample " + std::to_string(s));
            samples.push_back(s);
        }
        vectorCounter = nextVectorCounter(vectorCounter);
    }
    closeBlockFile(file);

    // The real program on the same file.
    if (outputExists)
        fuzzsupport::writeBytes(outputPath, kOldContents);
    else
        std::remove(outputPath.c_str());
    const std::string answers = inputPath + "\n" + outputPath + "\n" + (postfilterOn ? "1" : "0") + "\n";
    const fuzzsupport::ProgramRun run = fuzzsupport::runMain(cwdecodeMain, answers);
    const std::string prompts =
        "Input codeword file name: \nOutput signal file name: \nInclude adaptive postfilter (0/1): \n";
    FUZZ_CHECK(run.status == 0, "cwdecode exit status " + std::to_string(run.status) + ": " + run.err);
    FUZZ_CHECK(fuzzsupport::onlyAudioWarnings(run.err, {&fileBytes}), "cwdecode wrote to standard error: " + run.err);
    FUZZ_CHECK(run.out == prompts + (illegal ? "Illegal codeword encountered\n" : ""),
               "cwdecode standard output: " + run.out);
    const size_t wholeSamples = samples.size() / 256 * 256;
    const std::string expected =
        wholeSamples == 0 && outputExists ? kOldContents : sampleBytes(samples, wholeSamples);
    const std::string written = fuzzsupport::readBytes(outputPath);
    FUZZ_CHECK(written == expected, "cwdecode wrote " + std::to_string(written.size()) + " bytes, expected " +
                                        std::to_string(expected.size()));
    return 0;
}
