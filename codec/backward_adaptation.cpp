// Backward adaptation of the log-gain predictor and of the synthesis filter:
// hybrid-window analysis of past decoded data, recursion, bandwidth expansion.
#include "codec_internal.h"
#include "lpc_analysis.h"

namespace celpkit {

void updateGainPredictor(GainState& gain, DecoderScratch& scratch) {
    const CodecTables& t = codecTables();
    // The window covers the log-gains of the 34 previous vectors, h[-1] newest.
    const double* h = gain.gainAnalysisHistory + 34;
    hybridWindowAnalysis<double>(h, t.gainWindow, 20, 4, 10, t.gainDecay, t.whiteNoiseCorrection,
                                 scratch.gainWindowed, gain.gainRecursiveCorr, scratch.gainCorr);
    if (scratch.gainCorr[10] == 0.0) {
        scratch.gainStatus = kStatusSkipped;
        return;
    }
    levinsonDurbin(scratch.gainCorr, 10, gain.gainCoeffs, scratch.reflectionCoeffs, scratch.gainStatus);
    if (scratch.gainStatus != kStatusOk) return;
    for (int i = 1; i <= 10; ++i) gain.gainCoeffs[i] = t.gainBandwidth[i - 1] * gain.gainCoeffs[i];
}

void updateSynthesisFilter(SynthesisState& synth, DecoderScratch& scratch) {
    const CodecTables& t = codecTables();
    // x[-i] = y[-10-i]: the window ends with y[-11], leaving out the two
    // vectors just before the current one.
    const double* y = synth.synthHistory + 115;
    hybridWindowAnalysis<double>(y - 10, t.synthWindow, 35, 20, 50, t.synthDecay, t.whiteNoiseCorrection,
                                 scratch.synthWindowed, synth.synthRecursiveCorr, scratch.synthCorr);
    if (scratch.synthCorr[50] == 0.0) {
        scratch.synthStatus = kStatusSkipped;
        return;
    }
    levinsonDurbin(scratch.synthCorr, 50, synth.synthCoeffs, scratch.reflectionCoeffs, scratch.synthStatus);
    if (scratch.synthStatus != kStatusOk) return;
    for (int i = 1; i <= 50; ++i) synth.synthCoeffs[i] = t.synthBandwidth[i - 1] * synth.synthCoeffs[i];
}

}  // namespace celpkit
