// Several independent encoder streams coded side by side in one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streams.h"

namespace celpkit {

// The most streams coded side by side.
constexpr int kEncoderGroup = 4;

// encodeVectors on each of `count` streams (up to kEncoderGroup), stream j's
// `vectorCount` vectors from samples[j] into codewords[j]: the same
// codewords and the same stream records as encodeVectors on each alone. The
// streams' searches run part by part in turn (stream 0's preparation, stream
// 1's, ..., then their scoring blocks in turn, ...), and their order-50
// recursions in pairs (levinsonPair), so that the processor has independent
// chains of dependent operations to overlap. Streams whose vector counters
// are not in the same phase are coded one after another.
void encodeVectorsGroup(EncoderStream* const* streams, int count, const int16_t* const* samples,
                        size_t vectorCount, int16_t* const* codewords);

// Encodes `streamCount` whole streams, each from its start: stream i's
// vectorCounts[i] vectors from samples[i] into codewords[i], the codewords of
// encodeVectors on a fresh EncoderStream. They run in groups of up to
// kEncoderGroup (encodeVectorsGroup) in the records work[0..kEncoderGroup-1];
// a stream's place in its group is taken by the next one at a cycle's start.
void encodeStreams(size_t streamCount, const int16_t* const* samples, const size_t* vectorCounts,
                   int16_t* const* codewords, EncoderStream* work);

}  // namespace celpkit
