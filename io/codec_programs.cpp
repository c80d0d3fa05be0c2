// cwdecode, cwencode and wsnrmeter: the codec dialogue programs.
//
// cwdecode decodes a codeword file into a signal file, optionally through the
// adaptive postfilter. cwencode encodes a signal file into a codeword file
// with the fast search, which chooses exactly what the exhaustive search
// would. wsnrmeter rates a codeword file against the signal it was made from
// and prints the mean weighted SNR of the vectors loud enough to count.
#include "codec_programs.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "console.h"
#include "dialogue_programs.h"
#include "program.h"

namespace celpkit {

// The codewords of each block are decoded together (decodeCodewords decodes
// runs of whole cycles with their chains side by side), the samples written
// before the next block is read; the same samples, the same stop.
StreamEnd decodeStream(BlockFile& input, BlockFile& output, DecoderStream& decoder) {
    int32_t endFlag = 0;
    for (;;) {
        int16_t codewords[kBlockSize];
        size_t count = 0;
        do {
            int32_t codeword;
            readBlockValue(input, codeword, endFlag);
            if (endFlag == 1) break;
            codewords[count++] = static_cast<int16_t>(codeword);  // a file value: 16 bits
        } while (!readFetches(input, 1));
        int16_t samples[kBlockSize * kVectorSize];
        size_t decoded = 0;
        const DecodeResult result = decodeCodewords(decoder, codewords, count, samples, decoded);
        writeBlockValues(output, samples, decoded * kVectorSize);
        if (result != DecodeResult::Ok) return StreamEnd::IllegalCodeword;
        if (endFlag == 1) return StreamEnd::EndOfInput;
    }
}

// A cycle's vectors are encoded together where the counter is at a cycle's
// start (encodeVectors runs the synthesis filter's recursion beside the
// first two searches). Before a read that fetches the next block of the
// signal, the vectors in hand are encoded and written if their codewords
// complete a block of the codeword file, so that a fetch that fails finds
// the same blocks written as vector by vector.
void encodeStream(BlockFile& signal, BlockFile& codewords, EncoderStream& encoder, bool showProgress) {
    constexpr int kCycle = 4;
    int32_t endFlag = 0;
    int64_t vectors = 0;  // the codec's counter wraps; this count does not
    bool ended = false;
    while (!ended) {
        int16_t samples[kCycle * kVectorSize];
        const int want = adaptationPhase(encoder.vectorCounter) == 0 ? kCycle : 1;
        int got = 0;
        while (got < want && !(got > 0 && readFetches(signal, kVectorSize) && codewords.position + got >= kBlockSize)) {
            // A vector whose five samples are not all delivered is dropped.
            int32_t values[kVectorSize];
            if (!readBlockValues(signal, values, kVectorSize, endFlag)) {
                ended = true;
                break;
            }
            for (int k = 0; k < kVectorSize; ++k) samples[got * kVectorSize + k] = static_cast<int16_t>(values[k]);
            ++got;
        }
        int16_t chosen[kCycle];
        encodeVectors(encoder, samples, static_cast<size_t>(got), chosen);
        for (int v = 0; v < got; ++v) {
            writeBlockValue(codewords, chosen[v]);
            ++vectors;
            if (showProgress && vectors % 16000 == 0)
                std::fprintf(stderr, "\r%lld s encoded", static_cast<long long>(vectors / 1600));
        }
    }
    if (showProgress) std::fprintf(stderr, "\r\033[K");
}

// The pairs are scored a block's worth at a time (scoreLegalVectors scores
// runs of whole cycles with their chains side by side); nothing is read
// after an illegal codeword, and only the result at the end is shown, so
// the result and the stop are those of pair by pair.
StreamEnd rateStreams(BlockFile& signal, BlockFile& codewords, ScorerStream& scorer) {
    // One end flag for both files: whichever ends first ends the run, and
    // the vector in hand is not scored.
    int32_t endFlag = 0;
    for (;;) {
        int16_t samples[kBlockSize * kVectorSize];
        uint16_t cw[kBlockSize];
        size_t count = 0;
        bool illegal = false;
        while (count < kBlockSize && !illegal) {
            int32_t values[kVectorSize];
            if (!readBlockValues(signal, values, kVectorSize, endFlag)) break;
            int32_t codeword;
            readBlockValue(codewords, codeword, endFlag);
            if (endFlag == 1) break;
            for (int k = 0; k < kVectorSize; ++k) samples[count * kVectorSize + k] = static_cast<int16_t>(values[k]);
            illegal = codeword < 0 || codeword >= kCodebookSize;
            cw[count++] = illegal ? 0xFFFF : static_cast<uint16_t>(codeword);
        }
        if (scoreLegalVectors(scorer, samples, cw, count) < count) return StreamEnd::IllegalCodeword;
        if (endFlag == 1) return StreamEnd::EndOfInput;
    }
}

namespace {

int decodeProgram(ProgramArguments& args) {
    const std::string codewordName = askText("Input codeword file name: ");
    const std::string signalName = askText("Output signal file name: ");
    const int32_t postfilterAnswer = askInteger("Include adaptive postfilter (0/1): ");

    BlockFile input, output;
    openBlockFile(input, kFirstUnit, codewordName, kOpenRead, &args);
    openBlockFile(output, kSecondUnit, signalName, kOpenWrite, &args);

    // Only the answer 1 switches the postfilter on.
    DecoderStream decoder;
    decoderInit(decoder, postfilterAnswer);
    const StreamEnd end = decodeStream(input, output, decoder);
    // Complete blocks already written stay; the rest is dropped.
    closeBlockFile(input);
    closeBlockFile(output);
    if (end == StreamEnd::IllegalCodeword) writeLine("Illegal codeword encountered");
    return 0;
}

int encodeProgram(ProgramArguments& args) {
    const std::string signalName = askText("Input signal file name: ");
    const std::string codewordName = askText("Output codeword file name: ");

    BlockFile signal, codewords;
    openBlockFile(signal, kFirstUnit, signalName, kOpenRead, &args);
    openBlockFile(codewords, kSecondUnit, codewordName, kOpenWrite, &args);

    EncoderStream encoder;
    encoderInit(encoder);
    encodeStream(signal, codewords, encoder, isatty(STDERR_FILENO) == 1);
    closeBlockFile(signal);
    closeBlockFile(codewords);
    return 0;
}

int rateProgram(ProgramArguments& args) {
    const std::string signalName = askText("Input signal file name: ");
    const std::string codewordName = askText("Input codeword file name: ");

    BlockFile signal, codewords;
    openBlockFile(signal, kFirstUnit, signalName, kOpenRead, &args);
    openBlockFile(codewords, kSecondUnit, codewordName, kOpenRead, &args);

    ScorerStream scorer;
    scorerInit(scorer);
    const StreamEnd end = rateStreams(signal, codewords, scorer);
    if (end == StreamEnd::IllegalCodeword) {
        closeBlockFile(signal);
        closeBlockFile(codewords);
        writeLine("Illegal codeword encountered");
        return 0;
    }
    uint64_t count;
    float wsnr;
    scorerResult(scorer, count, wsnr);
    writeListLine({count, " segments above threshold, WSNR =", wsnr});
    closeBlockFile(signal);
    closeBlockFile(codewords);
    return 0;
}

}  // namespace

int cwdecodeMain(int argc, char** argv) { return runProgram("cwdecode", argc, argv, decodeProgram); }
int cwencodeMain(int argc, char** argv) { return runProgram("cwencode", argc, argv, encodeProgram); }
int wsnrmeterMain(int argc, char** argv) { return runProgram("wsnrmeter", argc, argv, rateProgram); }

}  // namespace celpkit
