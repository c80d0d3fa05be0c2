// Scoring of one adaptation cycle with the weighting filter's chains beside
// the decoder's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "cycle_decoder.h"

namespace celpkit {

// scoreCodeword on `cycles` consecutive whole cycles of legal codewords from
// a vector counter with adaptationPhase 0: input[20 c .. 20 c + 19] and
// codewords[4 c .. 4 c + 3] are cycle c, errors[4 c .. 4 c + 3] receive its
// errors. The same errors and the same state as scoreCodeword vector by
// vector, whether or not limiting changes a decoded sample. The weighting of
// the input, the weighting filter's adaptation, the weighting of the decoded
// samples and the next cycle's gain chain (which depends on the codewords
// only) run beside the synthesis filter's recursion and the synthesis, each
// value formed by exactly the operations, in exactly the order, of the
// vector-by-vector path.
void scoreWholeCycles(CodecState& state, const double* input, const Codeword* codewords, size_t cycles,
                      double* errors);

}  // namespace celpkit
