// Perceptual weighting filter A(z/0.9) / A(z/0.6), adapted from the past
// input, and the weighted RMS error between an input and a decoded vector.
#include <cmath>

#include "codec_internal.h"
#include "extended_precision.h"
#include "lpc_analysis.h"

namespace celpkit {

// Adapts the weighting filter from the 60 input samples before the current
// vector. The autocorrelation sums are formed in extended precision (64-bit
// significand, extended_precision.h) and each stored value is rounded to
// double once.
void adaptWeightingFilter(WeightingState& w) {
    WeightingScratch scratch;
    const double* s = inputOrigin(w);
    hybridWindowAnalysis<WeightingAccumulator>(s, w.window, kWeightingWindow, w.recursiveDecay,
                                               codecTables().whiteNoiseCorrection, scratch.windowed,
                                               w.recursiveCorr, scratch.corr);
    if (scratch.corr[kWeightingOrder] == 0.0) {
        scratch.analysisStatus = kStatusSkipped;
        return;
    }
    for (double& c : scratch.lpc) c = 0.0;
    levinsonDurbin(scratch.corr, kWeightingOrder, scratch.lpc, scratch.reflection, scratch.analysisStatus);
    if (scratch.analysisStatus != kStatusOk) return;
    for (int i = 1; i <= kWeightingOrder; ++i) {
        w.zeroCoeffs[i] = w.zeroFactors[i - 1] * scratch.lpc[i];
        w.poleCoeffs[i] = w.poleFactors[i - 1] * scratch.lpc[i];
    }
}

void adaptWeightingFilterPart(WeightingState& w, const double* s, WeightingScratch& scratch, int32_t part) {
    const HybridWindowShape shape = kWeightingWindow;
    switch (part) {
        case 0:
            windowHistory(s, w.window, shape.length(), scratch.windowed);
            hybridWindowLags<WeightingAccumulator>(scratch.windowed, shape.nonRecursive, shape.recursive, 0, 3,
                                                   w.recursiveDecay, w.recursiveCorr, scratch.corr);
            return;
        case 1:
            hybridWindowLags<WeightingAccumulator>(scratch.windowed, shape.nonRecursive, shape.recursive, 4, 7,
                                                   w.recursiveDecay, w.recursiveCorr, scratch.corr);
            return;
        case 2:
            hybridWindowLags<WeightingAccumulator>(scratch.windowed, shape.nonRecursive, shape.recursive, 8,
                                                   shape.order, w.recursiveDecay, w.recursiveCorr, scratch.corr);
            scratch.corr[0] = codecTables().whiteNoiseCorrection * scratch.corr[0];
            return;
        default:
            break;
    }
    if (scratch.corr[kWeightingOrder] == 0.0) {
        scratch.analysisStatus = kStatusSkipped;
        return;
    }
    for (double& c : scratch.lpc) c = 0.0;
    levinsonDurbin(scratch.corr, kWeightingOrder, scratch.lpc, scratch.reflection, scratch.analysisStatus);
    if (scratch.analysisStatus != kStatusOk) return;
    for (int i = 1; i <= kWeightingOrder; ++i) {
        w.zeroCoeffs[i] = w.zeroFactors[i - 1] * scratch.lpc[i];
        w.poleCoeffs[i] = w.poleFactors[i - 1] * scratch.lpc[i];
    }
}

double weightedRms(const double* u, const double* v) {
    double sum = 0.0;
    for (int n = 0; n < kVectorSize; ++n) {
        const double diff = u[n] - v[n];
        sum = sum + diff * diff / 5.0;
    }
    return std::sqrt(sum);
}

void weightedError(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                   const double decoded[kVectorSize], double& error) {
    weightedErrorStep(state, vectorCounter, input, decoded, error, true);
}

void weightedErrorStep(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                       const double decoded[kVectorSize], double& error, bool adapt) {
    WeightingState& w = state.weighting;
    double* s = inputOrigin(w);            // s[-60..4]
    double* d = decodedOrigin(w);          // d[-10..4]
    double* u = weightedDecodedOrigin(w);  // u[-10..4]
    double* v = weightedInputOrigin(w);    // v[-10..4]
    for (int k = 0; k < kVectorSize; ++k) {
        s[k] = input[k];
        d[k] = decoded[k];
    }
    if (adapt && adaptationPhase(vectorCounter) == 2) adaptWeightingFilter(w);
    weightVector(w, s, v);
    weightVector(w, d, u);
    error = weightedRms(u, v);

    for (int n = -kInputPast; n <= -1; ++n) s[n] = s[n + kVectorSize];
    for (int n = -kWeightingMemory; n <= -1; ++n) d[n] = d[n + kVectorSize];
    for (int n = -kWeightingMemory; n <= -1; ++n) v[n] = v[n + kVectorSize];
    for (int n = -kWeightingMemory; n <= -1; ++n) u[n] = u[n + kVectorSize];
}

}  // namespace celpkit
