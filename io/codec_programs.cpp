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

StreamEnd decodeStream(BlockFile& input, BlockFile& output, DecoderStream& decoder) {
    int32_t endFlag = 0;
    for (;;) {
        int32_t codeword;
        readBlockValue(input, codeword, endFlag);
        if (endFlag == 1) return StreamEnd::EndOfInput;
        int16_t samples[kVectorSize];
        if (decodeCodeword(decoder, codeword, samples) != DecodeResult::Ok) return StreamEnd::IllegalCodeword;
        for (int16_t sample : samples) writeBlockValue(output, sample);
    }
}

void encodeStream(BlockFile& signal, BlockFile& codewords, EncoderStream& encoder, bool showProgress) {
    int32_t endFlag = 0;
    int64_t vectors = 0;  // the codec's counter wraps; this count does not
    for (;;) {
        // A vector whose five samples are not all delivered is dropped.
        int32_t values[kVectorSize];
        if (!readBlockValues(signal, values, kVectorSize, endFlag)) break;
        int16_t samples[kVectorSize];
        for (int k = 0; k < kVectorSize; ++k) samples[k] = static_cast<int16_t>(values[k]);
        Codeword codeword;
        encodeSamples(encoder, samples, codeword);
        writeBlockValue(codewords, codeword);
        ++vectors;
        if (showProgress && vectors % 16000 == 0)
            std::fprintf(stderr, "\r%lld s encoded", static_cast<long long>(vectors / 1600));
    }
    if (showProgress) std::fprintf(stderr, "\r\033[K");
}

StreamEnd rateStreams(BlockFile& signal, BlockFile& codewords, ScorerStream& scorer) {
    // One end flag for both files: whichever ends first ends the run, and
    // the vector in hand is not scored.
    int32_t endFlag = 0;
    for (;;) {
        int32_t values[kVectorSize];
        if (!readBlockValues(signal, values, kVectorSize, endFlag)) return StreamEnd::EndOfInput;
        int32_t codeword;
        readBlockValue(codewords, codeword, endFlag);
        if (endFlag == 1) return StreamEnd::EndOfInput;
        int16_t samples[kVectorSize];
        for (int k = 0; k < kVectorSize; ++k) samples[k] = static_cast<int16_t>(values[k]);
        if (scoreVector(scorer, samples, codeword) != DecodeResult::Ok) return StreamEnd::IllegalCodeword;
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
