// Decoding of one codeword: gain prediction, excitation, log-gain, synthesis
// filter, limiting and history updates. The part after the excitation
// (synthesizeExcitation) is shared with the concealment of lost vectors.
#include <cmath>

#include "codec_internal.h"

namespace celpkit {

// Turns one codeword into five samples by scaling its codebook entry with a gain predicted from
// earlier log-gains, then running the result through the synthesis filter. Each vector's log-gain
// and output enter the histories in CodecState that later vectors build on, so calls must follow
// stream order. The vector counter's phase decides when the gain predictor and the synthesis
// filter are re-adapted.
double predictExcitationGain(const GainState& gain) { return std::pow(10.0, predictedGainExponent(gain)); }

double predictedGainExponent(const GainState& gain) {
    return predictedGainExponent(gain.gainCoeffs, logGainOrigin(gain), codecTables());
}

DecodeResult decodeVector(CodecState& state, int32_t vectorCounter, Codeword codeword,
                          double decoded[kVectorSize], int32_t limitOutput) {
    return decodeVectorStep(state, vectorCounter, codeword, decoded, limitOutput, true);
}

// With adapt false both coefficient updates are skipped, but the histories still advance.
DecodeResult decodeVectorStep(CodecState& state, int32_t vectorCounter, Codeword codeword,
                              double decoded[kVectorSize], int32_t limitOutput, bool adapt) {
    // Checked before anything is written, so an illegal codeword leaves state and decoded
    // untouched.
    if (codeword < 0 || codeword >= kCodebookSize) return DecodeResult::IllegalCodeword;
    const CodecTables& t = codecTables();
    GainState& gain = state.gain;
    DecoderScratch scratch;
    const int32_t phase = adaptationPhase(vectorCounter);

    // Runs before the prediction, so the new coefficients already shape this vector's gain.
    if (adapt && phase == 1) updateGainPredictor(gain, scratch);
    const double excitationGain = predictExcitationGain(gain);

    double* e = scratch.excitation;
    const double* entry = t.scaledCodebook[codeword];
    for (int k = 0; k < kVectorSize; ++k) e[k] = entry[k] * excitationGain;
    synthesizeExcitation(state, vectorCounter, e, decoded, limitOutput, adapt);
    return DecodeResult::Ok;
}

void synthesizeExcitation(CodecState& state, int32_t vectorCounter, const double excitation[kVectorSize],
                          double decoded[kVectorSize], int32_t limitOutput, bool adapt) {
    const CodecTables& t = codecTables();
    GainState& gain = state.gain;
    SynthesisState& synth = state.synth;
    DecoderScratch scratch;
    const int32_t phase = adaptationPhase(vectorCounter);
    double* lg = logGainOrigin(gain);
    const double* e = excitation;

    double s = 0.0;
    for (int k = 0; k < kVectorSize; ++k) s = e[k] * e[k] + s;
    double m = s / 5.0;
    // Keeps log10 away from zero: silent excitation gives lg[0] = -logGainOffset, while five
    // samples of 2 give m = 4, about 6.02 dB minus the offset.
    if (m < 1.0) m = 1.0;
    lg[0] = 10.0 * std::log10(m) - t.logGainOffset;

    if (adapt && phase == 2) updateSynthesisFilter(synth, scratch);

    double* y = synthesisOrigin(synth);
    synthesizeVector(synth.synthCoeffs, e, y);
    // Clips y in place, so the limited samples also enter the synthesis history.
    if (limitOutput == 1) {
        for (int k = 0; k < kVectorSize; ++k) {
            if (y[k] < t.outputMin) y[k] = t.outputMin;
            if (y[k] > t.outputMax) y[k] = t.outputMax;
        }
    }
    for (int k = 0; k < kVectorSize; ++k) decoded[k] = y[k];

    moveHistory<kSynthesisPast, kVectorSize>(y);
    moveHistory<kLogGainPast, 1>(lg);
    double* h = gainAnalysisOrigin(gain);
    // Relies on moveHistory having left lg[0] itself unchanged.
    h[0] = lg[0];
    moveHistory<kGainAnalysisPast, 1>(h);
}

}  // namespace celpkit
