// wsnrmeter: rates a codeword file against the signal it was made from and
// prints the mean weighted SNR of the vectors loud enough to count.
#include "celpkit/blockfile.h"
#include "streams.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

using namespace celpkit;

int main(int argc, char** argv) {
    return runProgram("wsnrmeter", argc, argv, [](ProgramArguments& args) {
        const std::string signalName = askText("Input signal file name: ");
        const std::string codewordName = askText("Input codeword file name: ");

        BlockFile signal, codewords;
        openBlockFile(signal, kFirstUnit, signalName, kOpenRead, &args);
        openBlockFile(codewords, kSecondUnit, codewordName, kOpenRead, &args);

        ScorerStream scorer;
        scorerInit(scorer);

        // One end flag for both files: whichever ends first ends the run, and
        // the vector in hand is not scored.
        int32_t endFlag = 0;
        for (;;) {
            int32_t values[kVectorSize];
            if (!readBlockValues(signal, values, kVectorSize, endFlag)) break;
            int32_t codeword;
            readBlockValue(codewords, codeword, endFlag);
            if (endFlag == 1) break;
            int16_t samples[kVectorSize];
            for (int k = 0; k < kVectorSize; ++k) samples[k] = static_cast<int16_t>(values[k]);
            if (scoreVector(scorer, samples, codeword) != DecodeResult::Ok) {
                closeBlockFile(signal);
                closeBlockFile(codewords);
                writeLine("Illegal codeword encountered");
                return 0;
            }
        }
        uint64_t count;
        float wsnr;
        scorerResult(scorer, count, wsnr);
        writeListLine({count, " segments above threshold, WSNR =", wsnr});
        closeBlockFile(signal);
        closeBlockFile(codewords);
        return 0;
    });
}
