// The starting state of a stream and the snapshots a trial decode saves and
// restores.
#include <cstddef>
#include <cstring>

#include "codec.h"
#include "codec_internal.h"

namespace celpkit {

// Clears the whole state to zero bytes first and then writes the fields that must start at another
// value, so the clearing has to stay ahead of every assignment. A field not set here starts at 0.
// The weighting filter's factors, decay and window are copied into the state itself, taken from
// the shared tables.
void codecInit(CodecState& state, int32_t& vectorCounter) {
    const CodecTables& t = codecTables();
    std::memset(&state, 0, sizeof state);
    vectorCounter = 0;

    GainState& g = state.gain;
    double* h = gainAnalysisOrigin(g);  // h[-34..0]
    double* lg = logGainOrigin(g);      // lg[-10..0]
    h[-1] = h[-2] = h[-3] = -t.logGainOffset;
    for (int n = -kLogGainPast; n <= -1; ++n) lg[n] = -t.logGainOffset;
    // With these two coefficients and a history of -logGainOffset, predictedGainExponent gives
    // offset + 1 * (-offset) = 0, so the first excitation gain is 10^0 = 1.
    g.gainCoeffs[0] = 1.0;
    g.gainCoeffs[1] = -1.0;
    // A leading 1 followed by zeros makes the synthesis filter pass its excitation through
    // unchanged until the first adaptation.
    state.synth.synthCoeffs[0] = 1.0;

    WeightingState& w = state.weighting;
    for (int i = 1; i <= kWeightingOrder; ++i) {
        w.zeroFactors[i - 1] = bandwidthFactor(t.weightingZeroBase, i);
        w.poleFactors[i - 1] = bandwidthFactor(t.weightingPoleBase, i);
    }
    w.recursiveDecay = 0.5;
    std::memcpy(w.window, t.weightingWindow, sizeof w.window);
    w.zeroCoeffs[0] = 1.0;
    w.poleCoeffs[0] = 1.0;
}

// The decoder span (GainState then SynthesisState) and the changing tail of
// WeightingState are each contiguous runs of doubles.
static_assert(sizeof(GainState) == 68 * sizeof(double));
static_assert(sizeof(SynthesisState) == 222 * sizeof(double));
static_assert(sizeof(WeightingState) == 224 * sizeof(double));
// No padding may separate the two structures, because the decoder snapshot copies across their
// boundary in one memcpy.
static_assert(offsetof(CodecState, synth) == offsetof(CodecState, gain) + sizeof(GainState));
static_assert(offsetof(WeightingState, weightedInput) + sizeof(WeightingState::weightedInput) -
                  offsetof(WeightingState, zeroCoeffs) ==
              kWeightingSnapshotValues * sizeof(double));

// Copies from the start of gain straight on into synth. The length comes from the snapshot's
// array, so that array and the two structures must change size together.
void saveDecoderSnapshot(const CodecState& state, DecoderSnapshot& snapshot) {
    std::memcpy(snapshot.values, reinterpret_cast<const unsigned char*>(&state) + offsetof(CodecState, gain),
                sizeof snapshot.values);
}
void restoreDecoderSnapshot(CodecState& state, const DecoderSnapshot& snapshot) {
    std::memcpy(reinterpret_cast<unsigned char*>(&state) + offsetof(CodecState, gain), snapshot.values,
                sizeof snapshot.values);
}
void saveWeightingSnapshot(const CodecState& state, WeightingSnapshot& snapshot) {
    std::memcpy(snapshot.values, reinterpret_cast<const unsigned char*>(&state.weighting) +
                offsetof(WeightingState, zeroCoeffs), sizeof snapshot.values);
}
// Overwrites the run that starts at zeroCoeffs; a weighting field declared before it keeps its
// present value.
void restoreWeightingSnapshot(CodecState& state, const WeightingSnapshot& snapshot) {
    std::memcpy(reinterpret_cast<unsigned char*>(&state.weighting) + offsetof(WeightingState, zeroCoeffs),
                snapshot.values, sizeof snapshot.values);
}

}  // namespace celpkit
