// Decoding of one adaptation cycle with its independent chains side by side.
#pragma once

#include <cstdint>

#include "codec.h"

namespace celpkit {

inline constexpr int32_t kCycleVectors = 4;
inline constexpr int32_t kCycleSamples = kCycleVectors * kVectorSize;

// Decodes four legal codewords from a vector counter with adaptationPhase 0,
// exactly as four decodeVector calls (counters c .. c + 3) would: the same
// samples in decoded[0..19] and the same state.
void decodeCycle(CodecState& state, const Codeword codewords[kCycleVectors], double decoded[kCycleSamples],
                 int32_t limitOutput);

// The most cycles one decodeCycles call takes.
inline constexpr int32_t kRunCycles = 32;

// decodeCycle on `cycles` (1..kRunCycles) cycles in turn, codewords[0..4
// cycles - 1] into decoded[0..20 cycles - 1], with the next cycle's
// independent work run beside each cycle's chains: the same samples and
// the same state.
void decodeCycles(CodecState& state, const Codeword* codewords, int32_t cycles, double* decoded,
                  int32_t limitOutput);

// scoreCodeword on four legal codewords from a counter with adaptationPhase
// 0, when no decoded sample needs limiting: then it leaves the same state and
// errors[0..3] as four scoreCodeword calls and returns true. Otherwise it
// changes nothing and returns false (score the vectors one by one).
bool scoreCycle(CodecState& state, int32_t vectorCounter, const double input[kCycleSamples],
                const Codeword codewords[kCycleVectors], double errors[kCycleVectors]);

}  // namespace celpkit
