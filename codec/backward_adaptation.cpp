// Backward adaptation of the log-gain predictor and of the synthesis filter:
// hybrid-window analysis of past decoded data, recursion, bandwidth expansion.
#include "codec_internal.h"
#include "simd_kernels.h"
#include "lpc_analysis.h"

namespace celpkit {

void updateGainPredictor(GainState& gain, DecoderScratch& scratch) {
    gainPredictorAnalysis(gain, scratch);
    gainPredictorRecursion(gain, scratch);
}

void gainPredictorAnalysis(GainState& gain, DecoderScratch& scratch) {
    const CodecTables& t = codecTables();
    // The window covers the log-gains of the 34 previous vectors, h[-1] newest.
    const double* h = gainAnalysisOrigin(gain);
    hybridWindowAnalysis<double>(h, t.gainWindow, kGainWindow, t.gainDecay, t.whiteNoiseCorrection,
                                 scratch.gainWindowed, gain.gainRecursiveCorr, scratch.gainCorr);
}

void gainPredictorRecursion(GainState& gain, DecoderScratch& scratch) {
    const CodecTables& t = codecTables();
    if (scratch.gainCorr[kGainOrder] == 0.0) {
        scratch.gainStatus = kStatusSkipped;
        return;
    }
    levinsonDurbin(scratch.gainCorr, kGainOrder, gain.gainCoeffs, scratch.reflectionCoeffs, scratch.gainStatus);
    if (scratch.gainStatus != kStatusOk) return;
    for (int i = 1; i <= kGainOrder; ++i) gain.gainCoeffs[i] = t.gainBandwidth[i - 1] * gain.gainCoeffs[i];
}

void synthesisFilterAnalysis(SynthesisState& synth, DecoderScratch& scratch) {
    const CodecTables& t = codecTables();
    // x[-i] = y[-10-i]: the window ends with y[-11], leaving out the two
    // vectors just before the current one.
    const double* y = synthesisOrigin(synth);
    hybridWindowAnalysis<double>(y - 2 * kVectorSize, t.synthWindow, kSynthesisWindow, t.synthDecay,
                                 t.whiteNoiseCorrection, scratch.synthWindowed, synth.synthRecursiveCorr,
                                 scratch.synthCorr);
}

void updateSynthesisFilter(SynthesisState& synth, DecoderScratch& scratch) {
    const CodecTables& t = codecTables();
    synthesisFilterAnalysis(synth, scratch);
    if (scratch.synthCorr[kSynthesisOrder] == 0.0) {
        scratch.synthStatus = kStatusSkipped;
        return;
    }
    levinsonDurbinVectors(scratch.synthCorr, kSynthesisOrder, synth.synthCoeffs, scratch.reflectionCoeffs,
                          scratch.synthStatus);
    if (scratch.synthStatus != kStatusOk) return;
    for (int i = 1; i <= kSynthesisOrder; ++i) synth.synthCoeffs[i] = t.synthBandwidth[i - 1] * synth.synthCoeffs[i];
}

}  // namespace celpkit
