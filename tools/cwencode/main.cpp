// cwencode: encodes a signal file into a codeword file with the fast search,
// which chooses exactly what the exhaustive search would.
#include <unistd.h>

#include <cstdio>

#include "celpkit/blockfile.h"
#include "streams.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

using namespace celpkit;

int main(int argc, char** argv) {
    return runProgram("cwencode", argc, argv, [](ProgramArguments& args) {
        const std::string signalName = askText("Input signal file name: ");
        const std::string codewordName = askText("Output codeword file name: ");

        BlockFile signal, codewords;
        openBlockFile(signal, kFirstUnit, signalName, kOpenRead, &args);
        openBlockFile(codewords, kSecondUnit, codewordName, kOpenWrite, &args);

        EncoderStream encoder;
        encoderInit(encoder);

        // Progress on standard error, only for a person watching a terminal.
        const bool showProgress = isatty(STDERR_FILENO) == 1;
        int32_t endFlag = 0;
        for (;;) {
            // A vector whose five samples are not all delivered is dropped.
            int32_t values[kVectorSize];
            if (!readBlockValues(signal, values, kVectorSize, endFlag)) break;
            int16_t samples[kVectorSize];
            for (int k = 0; k < kVectorSize; ++k) samples[k] = static_cast<int16_t>(values[k]);
            Codeword codeword;
            encodeSamples(encoder, samples, codeword);
            writeBlockValue(codewords, codeword);
            if (showProgress && encoder.vectorCounter % 16000 == 0)
                std::fprintf(stderr, "\r%d s encoded", static_cast<int>(encoder.vectorCounter / 1600));
        }
        if (showProgress) std::fprintf(stderr, "\r\033[K");
        closeBlockFile(signal);
        closeBlockFile(codewords);
        return 0;
    });
}
