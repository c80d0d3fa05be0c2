// Copies between one stream's records and one lane of a batch's lane-major
// records (field[index][lane]), for the batch decoder and the batch scorer.
#pragma once

#include <cstddef>

#include "batch_decoder.h"

namespace celpkit {

template <size_t N>
void toLane(BatchLanes (&dst)[N], int lane, const double (&src)[N]) {
    for (size_t i = 0; i < N; ++i) dst[i][lane] = src[i];
}
template <size_t N>
void fromLane(double (&dst)[N], const BatchLanes (&src)[N], int lane) {
    for (size_t i = 0; i < N; ++i) dst[i] = src[i][lane];
}
// A history whose window starts `base` values into a longer buffer.
template <size_t N, size_t B>
void toLane(BatchLanes (&dst)[B], int base, int lane, const double (&src)[N]) {
    static_assert(B == N + kBatchSlack || B == N + kBatchGainSlack || B == N + kBatchResidualSlack);
    for (size_t i = 0; i < N; ++i) dst[static_cast<size_t>(base) + i][lane] = src[i];
}
// The last `current` values of such a history (five samples; none for the
// gain histories and the residual, whose kernels keep every value as the
// record has it) are the slots of the current vector, which the kernels
// leave behind when the window moves on; in a stream's record they hold what
// the values before them hold (the histories are aged by copying, which
// leaves the newest vector in both places).
template <size_t N, size_t B>
void fromLane(double (&dst)[N], const BatchLanes (&src)[B], int base, int lane, size_t current = kVectorSize) {
    static_assert(B == N + kBatchSlack || B == N + kBatchGainSlack || B == N + kBatchResidualSlack);
    for (size_t i = 0; i < N - current; ++i) dst[i] = src[static_cast<size_t>(base) + i][lane];
    for (size_t i = N - current; i < N; ++i) dst[i] = dst[i - current];
}

// The log-gain predictor's and the synthesis filter's records (GainState,
// SynthesisState) into lane `lane` and back.
void codecToLane(BatchCodecLanes& c, int lane, const CodecState& s);
void codecFromLane(CodecState& s, const BatchCodecLanes& c, int lane);

}  // namespace celpkit
