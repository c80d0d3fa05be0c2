// cwdecode: decodes a codeword file into a signal file, optionally through
// the adaptive postfilter.
#include "celpkit/blockfile.h"
#include "celpkit/codec.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

using namespace celpkit;

int main(int argc, char** argv) {
    return runProgram("cwdecode", argc, argv, [](ProgramArguments& args) {
        const std::string codewordName = askText("Input codeword file name: ");
        const std::string signalName = askText("Output signal file name: ");
        const int32_t postfilterAnswer = askInteger("Include adaptive postfilter (0/1): ");

        BlockFile input, output;
        openBlockFile(input, 101, codewordName, kOpenRead, &args);
        openBlockFile(output, 102, signalName, kOpenWrite, &args);

        CodecState state;
        PostfilterState postfilter{};
        int32_t vectorCounter;
        codecInit(state, vectorCounter);

        int32_t endFlag = 0;
        double decodedVector[kVectorSize];
        for (;;) {
            int32_t codeword;
            readBlockValue(input, codeword, endFlag);
            if (endFlag == 1) break;
            if (decodeVector(state, vectorCounter, codeword, decodedVector, 1) != DecodeResult::Ok) {
                closeBlockFile(input);
                closeBlockFile(output);
                writeLine("Illegal codeword encountered");
                return 0;
            }
            if (postfilterAnswer == 1) postfilterVector(postfilter, vectorCounter, decodedVector, decodedVector);
            for (double sample : decodedVector) writeBlockValue(output, nint(sample * kSignalScale));
            vectorCounter = nextVectorCounter(vectorCounter);
        }
        closeBlockFile(input);
        closeBlockFile(output);
        return 0;
    });
}
