// Encoding of whole adaptation cycles with the synthesis filter's recursion
// beside the searches of the first two vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streams.h"

namespace celpkit {

// encodeVectors (streams.h): the same codewords and the same stream record.
// Where a cycle starts in the run (counter mod 4 = 0) and its third vector
// is in it too, the analysis for the filter that the third vector switches
// to, which reads only samples from before the cycle, is formed at the
// cycle's start and its order-50 recursion is run one order at a time
// between the parts of the first two vectors' searches and within the longer
// ones (SearchSide), where the processor has room beside their chains; the
// third vector then takes the result instead of forming it. Everything else
// is encodeSamples.
void encodeCycles(EncoderStream& encoder, const int16_t* samples, size_t vectorCount, int16_t* codewords);

}  // namespace celpkit
