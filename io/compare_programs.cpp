// sigcompare and cwcompare: the comparison dialogue programs.
//
// sigcompare compares a test signal file with a reference signal file and
// reports the overall SNR, the segmental SNR over 256-sample blocks and the
// worst segment SNR for segment lengths 256 down to 4 samples. cwcompare
// checks a test codeword file against a reference codeword file value by
// value: how many were compared, how many differ and where the first
// difference lies.
#include <cstdint>
#include <string>

#include "blockfile.h"
#include "console.h"
#include "program.h"
#include "dialogue_programs.h"
#include "measures/codeword_comparison.h"
#include "measures/signal_comparison.h"

namespace celpkit {
namespace {

void writeSignalReport(const ComparisonStats& stats) {
    writeLine("");
    if (stats.globalSnr == kZeroReference) {
        writeLine("Zero input signal");
    } else if (stats.globalSnr == kNoError) {
        writeLine("Files are identical");
    } else {
        writeListLine({"  SEG256", "  GLOB  ", "  MIN256", "  MIN128", "  MIN64 ", "  MIN32 ", "  MIN16 ",
                       "  MIN8  ", "  MIN4  "});
        auto value = [](double v) { return FormatField::realField(v, 8, 2); };
        writeFormattedLine({value(stats.segSnr), value(stats.globalSnr), value(stats.minSnr[0]),
                            value(stats.minSnr[1]), value(stats.minSnr[2]), value(stats.minSnr[3]),
                            value(stats.minSnr[4]), value(stats.minSnr[5]), value(stats.minSnr[6])});
        auto block = [](int64_t b) { return FormatField::integerField(b, 8); };
        writeFormattedLine({FormatField::textField("  Min. segment:"), block(stats.minSnrBlock[0]),
                            block(stats.minSnrBlock[1]), block(stats.minSnrBlock[2]), block(stats.minSnrBlock[3]),
                            block(stats.minSnrBlock[4]), block(stats.minSnrBlock[5]), block(stats.minSnrBlock[6])});
    }
    writeLine("");
    writeListLine({"Active segments :", stats.activeBlocks});
    writeListLine({"Total segments  :", stats.activeBlocks + stats.inactiveBlocks});
}

// Asks for the reference file and the test file of `kind` and opens both.
void openComparedFiles(const std::string& kind, BlockFile& reference, BlockFile& test, ProgramArguments& arguments) {
    const std::string referenceName = askText("Reference " + kind + " file name: ");
    const std::string testName = askText("Test " + kind + " file name: ");
    openBlockFile(reference, kFirstUnit, referenceName, kOpenRead, &arguments);
    openBlockFile(test, kSecondUnit, testName, kOpenRead, &arguments);
}

int compareSignals(ProgramArguments& arguments) {
    BlockFile reference;
    BlockFile test;
    openComparedFiles("signal", reference, test, arguments);

    ComparisonStats stats;
    ComparisonBlock block;
    int32_t endFlag = 0;
    for (;;) {
        for (int i = 0; i < kComparisonBlock; ++i) {
            int32_t referenceValue = 0;
            int32_t testValue = 0;
            readBlockValue(reference, referenceValue, endFlag);
            readBlockValue(test, testValue, endFlag);
            block.x[i] = referenceValue;
            block.e[i] = static_cast<double>(testValue) - static_cast<double>(referenceValue);
            if (endFlag == 1) break;
        }
        if (endFlag == 1) break;
        addComparisonBlock(stats, block);
    }

    writeSignalReport(stats);
    closeBlockFile(reference);
    closeBlockFile(test);
    return 0;
}

int compareCodewords(ProgramArguments& arguments) {
    BlockFile reference;
    BlockFile test;
    openComparedFiles("codewords", reference, test, arguments);

    CodewordCounts comparison;
    int32_t endFlag = 0;
    for (;;) {
        int32_t referenceValue = 0;
        int32_t testValue = 0;
        readBlockValue(reference, referenceValue, endFlag);
        readBlockValue(test, testValue, endFlag);
        if (endFlag == 1) break;
        compareCodewordPair(comparison, referenceValue, testValue);
    }

    closeBlockFile(reference);
    closeBlockFile(test);
    writeListLine({comparison.compared, " codewords compared"});
    writeListLine({comparison.different, " different codewords found"});
    if (comparison.firstDifference != 0) writeListLine({"First error position: ", comparison.firstDifference});
    return 0;
}

}  // namespace

int sigcompareMain(int argc, char** argv) { return runProgram("sigcompare", argc, argv, compareSignals); }
int cwcompareMain(int argc, char** argv) { return runProgram("cwcompare", argc, argv, compareCodewords); }

}  // namespace celpkit
