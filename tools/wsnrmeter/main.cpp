// wsnrmeter: rates a codeword file against the signal it was made from and
// prints the mean weighted SNR of the vectors loud enough to count.
#include <cmath>

#include "celpkit/blockfile.h"
#include "celpkit/codec.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

using namespace celpkit;

int main(int argc, char** argv) {
    return runProgram("wsnrmeter", argc, argv, [](ProgramArguments& args) {
        const std::string signalName = askText("Input signal file name: ");
        const std::string codewordName = askText("Input codeword file name: ");

        BlockFile signal, codewords;
        openBlockFile(signal, 101, signalName, kOpenRead, &args);
        openBlockFile(codewords, 102, codewordName, kOpenRead, &args);

        CodecState state;
        int32_t vectorCounter;
        codecInit(state, vectorCounter);

        const double errorFloor = static_cast<double>(0.01f);
        double dbSum = 0.0;
        int32_t count = 0;
        int32_t endFlag = 0;
        for (;;) {
            int32_t samples[kVectorSize];
            for (int32_t& sample : samples) {
                readBlockValue(signal, sample, endFlag);
                if (endFlag == 1) break;
            }
            if (endFlag == 1) break;
            int32_t codeword;
            readBlockValue(codewords, codeword, endFlag);
            if (endFlag == 1) break;

            double inputVector[kVectorSize];
            double sum = 0.0;
            for (int k = 0; k < kVectorSize; ++k) {
                inputVector[k] = samples[k] / kSignalScale;
                sum = sum + inputVector[k] * inputVector[k] / 5.0;
            }
            const double level = std::sqrt(sum);

            double error;
            if (scoreCodeword(state, vectorCounter, inputVector, codeword, error) != DecodeResult::Ok) {
                closeBlockFile(signal);
                closeBlockFile(codewords);
                writeLine("Illegal codeword encountered");
                return 0;
            }
            if (error < errorFloor) error = errorFloor;
            if (level > 10.0) {
                dbSum = dbSum + 20.0 * std::log10(level / error);
                count = count + 1;
            }
            vectorCounter = nextVectorCounter(vectorCounter);
        }
        if (count > 0) dbSum = dbSum / count;
        const float wsnr = static_cast<float>(dbSum);
        writeListLine({count, " segments above threshold, WSNR =", wsnr});
        closeBlockFile(signal);
        closeBlockFile(codewords);
        return 0;
    });
}
