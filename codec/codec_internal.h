// Internal operations shared by the codec's source files.
#pragma once

#include <cmath>
#include <cstdint>

#include "codec.h"

namespace celpkit {

// NINT(base^power x 16384) / 16384: a bandwidth-expansion factor.
double bandwidthFactor(double base, int power);

// The error a search starts from: every codeword's error is below it.
inline constexpr double kSearchStartError = widenSingle(1e30f);

// Status values of an analysis.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusNoEnergy = 1;       // r[0] not positive
inline constexpr int32_t kStatusUnstable = 2;       // prediction error not positive
inline constexpr int32_t kStatusSkipped = 3;        // highest lag exactly zero

// Levinson-Durbin recursion of order M on r[0..M]. On success a[0..M] holds
// the new coefficients (a[0] = 1); on failure exactly what it held on entry.
// k[1..M] is stored at k[0..M-1].
void levinsonDurbin(const double* r, int32_t order, double* a, double* k, int32_t& status);

// Log-gain predictor and synthesis filter updates (inside decodeVector).
void updateGainPredictor(GainState& gain, DecoderScratch& scratch);
void updateSynthesisFilter(SynthesisState& synth, DecoderScratch& scratch);
// updateGainPredictor in its two halves: the window analysis of the log-gain
// history into scratch.gainCorr, then the recursion and bandwidth expansion.
void gainPredictorAnalysis(GainState& gain, DecoderScratch& scratch);
void gainPredictorRecursion(GainState& gain, DecoderScratch& scratch);
// The window analysis of updateSynthesisFilter alone, into scratch.synthCorr.
void synthesisFilterAnalysis(SynthesisState& synth, DecoderScratch& scratch);

// Weighting filter adaptation (inside weightedError on counter mod 4 = 2).
void adaptWeightingFilter(WeightingState& w);

// The weighting analysis's hybrid-window autocorrelation: exactly
// hybridWindowAnalysis<WeightingAccumulator> (lpc_analysis.h) with the
// weighting window's shape and the white-noise correction, formed in 64-bit
// integers where the windowed samples allow it (weighting_filter.cpp).
void weightingWindowAnalysis(const double* x, const double* window, double decay, double* ws, double* rrec,
                             double* r);


// The adaptations that decodeVector and weightedError run for this counter.
// They read only history that the current vector does not touch, so a search
// may run them once and then decode and weight with `adapt` = false.
inline void adaptForVector(CodecState& state, int32_t vectorCounter) {
    DecoderScratch scratch;
    const int32_t phase = adaptationPhase(vectorCounter);
    if (phase == 1) updateGainPredictor(state.gain, scratch);
    if (phase == 2) {
        updateSynthesisFilter(state.synth, scratch);
        adaptWeightingFilter(state.weighting);
    }
}

// decodeVector and weightedError with their adaptations optional.
DecodeResult decodeVectorStep(CodecState& state, int32_t vectorCounter, Codeword codeword,
                              double decoded[kVectorSize], int32_t limitOutput, bool adapt);
void weightedErrorStep(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                       const double decoded[kVectorSize], double& error, bool adapt);

// The decoding steps that follow the excitation: the vector's log-gain, the
// synthesis filter update (counter mod 4 = 2, when `adapt`), the synthesis,
// the limiting (limitOutput == 1) and the history shifts. decodeVectorStep
// ends with it; the concealment of a lost vector runs it on an excitation of
// its own, so that every predictor adapts as for a received vector.
void synthesizeExcitation(CodecState& state, int32_t vectorCounter, const double excitation[kVectorSize],
                          double decoded[kVectorSize], int32_t limitOutput, bool adapt);

// Ages the weighting filter's four histories by one vector (input s, decoded
// d, and their weighted forms v and u), as the vector step leaves them.
// h[n] = h[n + By] for n = -Count..-1 in ascending n, as a history moves:
// two values a load and a store (no store reaches a value still to be
// read), inline rather than a call of memmove for a few dozen values.
template <int Count, int By>
inline void moveHistory(double* h) {
    typedef double Pair __attribute__((vector_size(2 * sizeof(double)), aligned(8), may_alias));
    int n = -Count;
    for (; n + 2 <= 0; n += 2) *reinterpret_cast<Pair*>(h + n) = *reinterpret_cast<const Pair*>(h + n + By);
    for (; n <= -1; ++n) h[n] = h[n + By];
}

inline void ageWeightingHistories(WeightingState& w) {
    moveHistory<kInputPast, kVectorSize>(inputOrigin(w));
    moveHistory<kWeightingMemory, kVectorSize>(decodedOrigin(w));
    moveHistory<kWeightingMemory, kVectorSize>(weightedInputOrigin(w));
    moveHistory<kWeightingMemory, kVectorSize>(weightedDecodedOrigin(w));
}

// Excitation gain predicted from the previous ten log-gains.
double predictExcitationGain(const GainState& gain);
// Its exponent: the excitation gain is 10 to this power.
double predictedGainExponent(const GainState& gain);
// The same from the predictor's coefficients b[0..10] and log-gains lg[-10..-1]
// kept anywhere (lg points just past the newest).
inline double predictedGainExponent(const double* b, const double* lg, const CodecTables& t) {
    double g = t.logGainOffset;
    for (int i = 1; i <= kGainOrder; ++i) g = g - b[i] * lg[-i];
    if (g < t.logGainMin) g = t.logGainMin;
    if (g > t.logGainMax) g = t.logGainMax;
    return g / 20.0;
}
// The excitation of a codeword at the gain 10^exponent into e[0..4]; returns
// its mean energy, at least 1 (what the log-gain is formed from).
inline double gainScaledExcitation(const CodecTables& t, Codeword codeword, double exponent, double e[kVectorSize]) {
    const double excitationGain = std::pow(10.0, exponent);
    const double* entry = t.scaledCodebook[codeword];
    for (int k = 0; k < kVectorSize; ++k) e[k] = entry[k] * excitationGain;
    double s = 0.0;
    for (int k = 0; k < kVectorSize; ++k) s = e[k] * e[k] + s;
    double m = s / 5.0;
    if (m < 1.0) m = 1.0;
    return m;
}

// Order-50 synthesis of five samples: y points at the first sample of the
// vector, y[-50..-1] are the filter memory, y[0..4] receive the output.
// `afterSample(k)` runs once y[k] is formed (independent work beside the
// chain of the next sample).
template <typename AfterSample>
inline void synthesizeVector(const double* a, const double* e, double* y, AfterSample&& afterSample) {
    for (int k = 0; k < kVectorSize; ++k) {
        double v = e[k];
        for (int i = 1; i <= kSynthesisOrder; ++i) v = v - a[i] * y[k - i];
        y[k] = v;
        afterSample(k);
    }
}
inline void synthesizeVector(const double* a, const double* e, double* y) {
    synthesizeVector(a, e, y, [](int) {});
}

// Pole-zero weighting of x[0..4] into y[0..4]; x and y carry ten past
// samples each (x[-10..-1], y[-10..-1]).
inline void weightVector(const WeightingState& w, const double* x, double* y) {
    for (int n = 0; n < kVectorSize; ++n) {
        double v = x[n];
        for (int i = 1; i <= kWeightingOrder; ++i) v = v + w.zeroCoeffs[i] * x[n - i];
        for (int i = 1; i <= kWeightingOrder; ++i) v = v - w.poleCoeffs[i] * y[n - i];
        y[n] = v;
    }
}

// RMS of the difference of two weighted vectors (inline: the cycle scorer
// forms it beside a recursion, where a call would save and restore the
// recursion's registers).
inline double weightedRms(const double* u, const double* v) {
    double sum = 0.0;
    for (int n = 0; n < kVectorSize; ++n) {
        const double diff = u[n] - v[n];
        sum = sum + diff * diff / 5.0;
    }
    return std::sqrt(sum);
}

}  // namespace celpkit
