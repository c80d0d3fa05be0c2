// Signal comparison: the SNR figures of a test signal against a reference,
// formed block by block over blocks of 256 samples (sigcompare and the
// library's comparison record).
#pragma once

#include <cstdint>

namespace celpkit {

inline constexpr int kComparisonBlock = 256;
// Segment lengths 256 >> j for j = 0..6 (MIN256 .. MIN4).
inline constexpr int kSegmentLengths = 7;
// Mean reference power above which a block or segment takes part in the
// segmental statistics (an RMS of 100 in file units).
inline constexpr double kActivePower = 10000.0;
// SNR of an active segment without any error; start of every minimum.
inline constexpr double kSnrNoError = 200.0;
// Markers held in globalSnr instead of an SNR.
inline constexpr double kZeroReference = -1.0;
inline constexpr double kNoError = -2.0;

struct ComparisonStats {
    int64_t blockCount = 0;
    double globalSignalPower = 0.0;
    double globalErrorPower = 0.0;
    double globalSnr = 0.0;  // an SNR in dB, or kZeroReference / kNoError
    double segSnrSum = 0.0;
    int64_t activeBlocks = 0;
    int64_t inactiveBlocks = 0;
    double segSnr = 0.0;
    double minSnr[kSegmentLengths] = {200.0, 200.0, 200.0, 200.0, 200.0, 200.0, 200.0};
    int64_t minSnrBlock[kSegmentLengths] = {};
};

// One block of the two signals, in file units.
struct ComparisonBlock {
    double x[kComparisonBlock];  // reference samples
    double e[kComparisonBlock];  // test minus reference
};

// Fills a block from reference and test samples.
void setComparisonBlock(ComparisonBlock& block, const int16_t* reference, const int16_t* test);

// What one block did: its SNR (kSnrNoError for no error) and whether it is
// active (its reference power above kActivePower).
struct BlockFigures {
    double snr;
    bool active;
};

// Adds one block to the statistics, in the order the figures are defined:
// the global sums, the segmental SNR, then the minima for each length.
BlockFigures addComparisonBlock(ComparisonStats& stats, const ComparisonBlock& block);

}  // namespace celpkit
