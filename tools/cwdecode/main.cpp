// cwdecode: decodes a codeword file into a signal file, optionally through
// the adaptive postfilter.
#include "celpkit/blockfile.h"
#include "streams.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

using namespace celpkit;

int main(int argc, char** argv) {
    return runProgram("cwdecode", argc, argv, [](ProgramArguments& args) {
        const std::string codewordName = askText("Input codeword file name: ");
        const std::string signalName = askText("Output signal file name: ");
        const int32_t postfilterAnswer = askInteger("Include adaptive postfilter (0/1): ");

        BlockFile input, output;
        openBlockFile(input, kFirstUnit, codewordName, kOpenRead, &args);
        openBlockFile(output, kSecondUnit, signalName, kOpenWrite, &args);

        // Only the answer 1 switches the postfilter on.
        DecoderStream decoder;
        decoderInit(decoder, postfilterAnswer);

        int32_t endFlag = 0;
        for (;;) {
            int32_t codeword;
            readBlockValue(input, codeword, endFlag);
            if (endFlag == 1) break;
            int16_t samples[kVectorSize];
            if (decodeCodeword(decoder, codeword, samples) != DecodeResult::Ok) {
                // Complete blocks already written stay; the rest is dropped.
                closeBlockFile(input);
                closeBlockFile(output);
                writeLine("Illegal codeword encountered");
                return 0;
            }
            for (int16_t sample : samples) writeBlockValue(output, sample);
        }
        closeBlockFile(input);
        closeBlockFile(output);
        return 0;
    });
}
