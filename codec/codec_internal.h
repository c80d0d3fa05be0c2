// Internal operations shared by the codec's source files.
#pragma once

#include <cstdint>

#include "celpkit/codec.h"

namespace celpkit {

// NINT(base^power x 16384) / 16384: a bandwidth-expansion factor.
double bandwidthFactor(double base, int power);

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

}  // namespace celpkit
