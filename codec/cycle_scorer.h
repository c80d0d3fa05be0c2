// Scoring of one adaptation cycle with the weighting filter's chains beside
// the decoder's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "cycle_decoder.h"

namespace celpkit {

// scoreCodeword on four legal codewords from a vector counter with
// adaptationPhase 0: the same errors[0..3] and the same state as four
// scoreCodeword calls (counters c .. c + 3), whether or not limiting changes
// a decoded sample. The weighting of the input, the weighting filter's
// adaptation and the weighting of the decoded samples run beside the
// synthesis filter's recursion and the synthesis, each value formed by
// exactly the operations, in exactly the order, of the vector-by-vector path.
// The same on `cycles` consecutive whole cycles: input[20 c .. 20 c + 19] and
// codewords[4 c .. 4 c + 3] are cycle c, errors[4 c .. 4 c + 3] receive its
// errors. The gain chain of each cycle (which depends on the codewords only)
// runs beside the previous cycle's recursion.
void scoreWholeCycles(CodecState& state, const double* input, const Codeword* codewords, size_t cycles,
                      double* errors);

void scoreWholeCycle(CodecState& state, const double input[kCycleSamples], const Codeword codewords[kCycleVectors],
                     double errors[kCycleVectors]);

}  // namespace celpkit
