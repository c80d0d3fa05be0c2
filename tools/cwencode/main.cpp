// cwencode: encodes a signal file into a codeword file.
#include <unistd.h>

#include <cstdio>

#include "celpkit/blockfile.h"
#include "celpkit/codec.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

using namespace celpkit;

int main(int argc, char** argv) {
    return runProgram("cwencode", argc, argv, [](ProgramArguments& args) {
        const std::string signalName = askText("Input signal file name: ");
        const std::string codewordName = askText("Output codeword file name: ");

        BlockFile signal, codewords;
        openBlockFile(signal, 101, signalName, kOpenRead, &args);
        openBlockFile(codewords, 102, codewordName, kOpenWrite, &args);

        CodecState state;
        FastSearchCache cache{};
        int32_t vectorCounter;
        codecInit(state, vectorCounter);

        // Progress on standard error, only for a person watching a terminal.
        const bool showProgress = isatty(STDERR_FILENO) == 1;
        int32_t endFlag = 0;
        for (;;) {
            int32_t samples[kVectorSize];
            for (int32_t& sample : samples) {
                readBlockValue(signal, sample, endFlag);
                if (endFlag == 1) break;
            }
            if (endFlag == 1) break;
            double inputVector[kVectorSize];
            for (int k = 0; k < kVectorSize; ++k) inputVector[k] = samples[k] / kSignalScale;
            Codeword codeword;
            encodeVectorFast(state, cache, vectorCounter, inputVector, codeword);
            writeBlockValue(codewords, codeword);
            vectorCounter = nextVectorCounter(vectorCounter);
            if (showProgress && vectorCounter % 16000 == 0)
                std::fprintf(stderr, "\r%d s encoded", static_cast<int>(vectorCounter / 1600));
        }
        if (showProgress) std::fprintf(stderr, "\r\033[K");
        closeBlockFile(signal);
        closeBlockFile(codewords);
        return 0;
    });
}
