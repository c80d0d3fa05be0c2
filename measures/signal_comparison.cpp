// Signal comparison statistics (signal_comparison.h).
#include "signal_comparison.h"

#include <cmath>

namespace celpkit {
namespace {

// A zero error power yields kSnrNoError instead of a division by zero. Powers of 20000 and 200
// give 10 * log10(100) = 20 dB.
double snrOf(double signalPower, double errorPower) {
    return errorPower > 0.0 ? 10.0 * std::log10(signalPower / errorPower) : kSnrNoError;
}

void updateGlobalSnr(ComparisonStats& stats, const ComparisonBlock& block) {
    for (int i = 0; i < kComparisonBlock; ++i) {
        stats.globalSignalPower += block.x[i] * block.x[i] / 256.0;
        stats.globalErrorPower += block.e[i] * block.e[i] / 256.0;
    }
    // The reference is tested first, so two silent signals end as kZeroReference and not as
    // kNoError. The figure is formed anew from the running sums with each block.
    if (!(stats.globalSignalPower > 0.0))
        stats.globalSnr = kZeroReference;
    else if (!(stats.globalErrorPower > 0.0))
        stats.globalSnr = kNoError;
    else
        stats.globalSnr = 10.0 * std::log10(stats.globalSignalPower / stats.globalErrorPower);
}

// Mean powers of reference and error over samples first .. first+length-1.
void segmentPowers(const ComparisonBlock& block, int first, int length, double& p, double& q) {
    double signalSum = 0.0;
    double errorSum = 0.0;
    for (int i = first; i < first + length; ++i) {
        signalSum += block.x[i] * block.x[i];
        errorSum += block.e[i] * block.e[i];
    }
    p = signalSum / length;
    q = errorSum / length;
}

BlockFigures updateSegSnr(ComparisonStats& stats, const ComparisonBlock& block) {
    double p, q;
    segmentPowers(block, 0, kComparisonBlock, p, q);
    const BlockFigures figures{snrOf(p, q), p > kActivePower};
    // An inactive block still returns its SNR to the caller, but that value stays out of
    // segSnrSum; for a silent reference it can be minus infinity.
    if (!figures.active) {
        ++stats.inactiveBlocks;
        return figures;
    }
    ++stats.activeBlocks;
    stats.segSnrSum += figures.snr;
    stats.segSnr = stats.segSnrSum / static_cast<double>(stats.activeBlocks);
    return figures;
}

void updateMinSnr(ComparisonStats& stats, const ComparisonBlock& block, int j) {
    // For j = 2 the length is 64 and k runs over 0..3, so the segments cover the block without
    // overlap.
    const int length = kComparisonBlock >> j;
    for (int k = 0; k < (1 << j); ++k) {
        double p, q;
        segmentPowers(block, k * length, length, p, q);
        if (!(p > kActivePower)) continue;
        const double s = snrOf(p, q);
        // The strict comparison keeps the earliest block on a tie. A segment without error gives
        // 200, the starting value, and so leaves minSnrBlock at 0.
        if (stats.minSnr[j] > s) {
            stats.minSnr[j] = s;
            stats.minSnrBlock[j] = stats.blockCount;
        }
    }
}

}  // namespace

void setComparisonBlock(ComparisonBlock& block, const int16_t* reference, const int16_t* test) {
    for (int i = 0; i < kComparisonBlock; ++i) {
        block.x[i] = reference[i];
        block.e[i] = static_cast<double>(test[i]) - static_cast<double>(reference[i]);
    }
}

BlockFigures addComparisonBlock(ComparisonStats& stats, const ComparisonBlock& block) {
    // Counted before anything else, because updateMinSnr stores this count as the block's number,
    // which therefore starts at 1.
    ++stats.blockCount;
    updateGlobalSnr(stats, block);
    const BlockFigures figures = updateSegSnr(stats, block);
    for (int j = 0; j < kSegmentLengths; ++j) updateMinSnr(stats, block, j);
    return figures;
}

}  // namespace celpkit
