// sigcompare: compares a test signal file with a reference signal file and
// reports the overall SNR, the segmental SNR over 256-sample blocks and the
// worst segment SNR for segment lengths 256 down to 4 samples.
#include <cmath>
#include <cstdint>
#include <string>

#include "celpkit/blockfile.h"
#include "celpkit/console.h"
#include "celpkit/program.h"

namespace {

using namespace celpkit;

// Mean reference power above which a block or segment takes part in the
// segmental statistics (an RMS of 100 in file units).
constexpr double kActivePower = 10000.0;
// SNR of an active segment without any error; start of every minimum.
constexpr double kSnrNoError = 200.0;
// Segment lengths 256 / 2^j for j = 0..6.
constexpr int kSegmentLengths = 7;
// Markers held in globalSnr instead of an SNR.
constexpr double kZeroReference = -1.0;
constexpr double kNoError = -2.0;

struct ComparisonStats {
    int32_t blockCount = 0;
    double globalSignalPower = 0.0;
    double globalErrorPower = 0.0;
    double globalSnr = 0.0;
    double segSnrSum = 0.0;
    int32_t activeBlocks = 0;
    int32_t inactiveBlocks = 0;
    double segSnr = 0.0;
    double minSnr[kSegmentLengths] = {200.0, 200.0, 200.0, 200.0, 200.0, 200.0, 200.0};
    int32_t minSnrBlock[kSegmentLengths] = {};
};

struct Block {
    double x[kBlockSize];  // reference samples
    double e[kBlockSize];  // test minus reference
};

double snrOf(double signalPower, double errorPower) {
    return errorPower > 0.0 ? 10.0 * std::log10(signalPower / errorPower) : kSnrNoError;
}

void updateGlobalSnr(ComparisonStats& stats, const Block& block) {
    for (int i = 0; i < kBlockSize; ++i) {
        stats.globalSignalPower += block.x[i] * block.x[i] / 256.0;
        stats.globalErrorPower += block.e[i] * block.e[i] / 256.0;
    }
    if (!(stats.globalSignalPower > 0.0))
        stats.globalSnr = kZeroReference;
    else if (!(stats.globalErrorPower > 0.0))
        stats.globalSnr = kNoError;
    else
        stats.globalSnr = 10.0 * std::log10(stats.globalSignalPower / stats.globalErrorPower);
}

// Mean powers of reference and error over samples first .. first+length-1.
void segmentPowers(const Block& block, int first, int length, double& p, double& q) {
    double signalSum = 0.0;
    double errorSum = 0.0;
    for (int i = first; i < first + length; ++i) {
        signalSum += block.x[i] * block.x[i];
        errorSum += block.e[i] * block.e[i];
    }
    p = signalSum / length;
    q = errorSum / length;
}

void updateSegSnr(ComparisonStats& stats, const Block& block) {
    double p, q;
    segmentPowers(block, 0, kBlockSize, p, q);
    if (!(p > kActivePower)) {
        ++stats.inactiveBlocks;
        return;
    }
    ++stats.activeBlocks;
    stats.segSnrSum += snrOf(p, q);
    stats.segSnr = stats.segSnrSum / stats.activeBlocks;
}

void updateMinSnr(ComparisonStats& stats, const Block& block, int j) {
    const int length = kBlockSize >> j;
    for (int k = 0; k < (1 << j); ++k) {
        double p, q;
        segmentPowers(block, k * length, length, p, q);
        if (!(p > kActivePower)) continue;
        double s = snrOf(p, q);
        if (stats.minSnr[j] > s) {
            stats.minSnr[j] = s;
            stats.minSnrBlock[j] = stats.blockCount;
        }
    }
}

void writeReport(const ComparisonStats& stats) {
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
        auto block = [](int32_t b) { return FormatField::integerField(b, 8); };
        writeFormattedLine({FormatField::textField("  Min. segment:"), block(stats.minSnrBlock[0]),
                            block(stats.minSnrBlock[1]), block(stats.minSnrBlock[2]), block(stats.minSnrBlock[3]),
                            block(stats.minSnrBlock[4]), block(stats.minSnrBlock[5]), block(stats.minSnrBlock[6])});
    }
    writeLine("");
    writeListLine({"Active segments :", stats.activeBlocks});
    writeListLine({"Total segments  :", stats.activeBlocks + stats.inactiveBlocks});
}

int compareSignals(ProgramArguments& arguments) {
    std::string referenceName = askText("Reference signal file name: ");
    std::string testName = askText("Test signal file name: ");
    BlockFile reference;
    BlockFile test;
    openBlockFile(reference, 101, referenceName, kOpenRead, &arguments);
    openBlockFile(test, 102, testName, kOpenRead, &arguments);

    ComparisonStats stats;
    Block block;
    int32_t endFlag = 0;
    for (;;) {
        for (int i = 0; i < kBlockSize; ++i) {
            int32_t referenceValue = 0;
            int32_t testValue = 0;
            readBlockValue(reference, referenceValue, endFlag);
            readBlockValue(test, testValue, endFlag);
            block.x[i] = referenceValue;
            block.e[i] = static_cast<double>(testValue) - static_cast<double>(referenceValue);
            if (endFlag == 1) break;
        }
        if (endFlag == 1) break;
        ++stats.blockCount;
        updateGlobalSnr(stats, block);
        updateSegSnr(stats, block);
        for (int j = 0; j < kSegmentLengths; ++j) updateMinSnr(stats, block, j);
    }

    writeReport(stats);
    closeBlockFile(reference);
    closeBlockFile(test);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return celpkit::runProgram("sigcompare", argc, argv, compareSignals); }
