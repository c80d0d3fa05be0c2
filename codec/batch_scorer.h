// Batch scoring: up to kBatchLanes independent streams scored side by side
// (what scoreVector does for one stream: the trial decode of the codeword
// without limiting, its weighted error, the committed decode with limiting),
// one stream per lane of the processor's vector registers, as the batch
// decoder (batch_decoder.h) decodes them.
//
// Each lane goes through exactly the operations of scoreCodeword
// (encoder_search.cpp: decodeVector, weightedError and, where limiting
// changes a sample, the committed decode and weighting) in their order, so
// every stream's errors, WSNR and state are bit for bit those of scoring it
// alone. Work that differs from lane to lane (the codebook look-up, the
// power and logarithm, the extended-precision lag sums of the weighting
// analysis, the tally of each vector) is done lane by lane with the same
// scalar operations.
//
// The kernel exists in the same three builds as the batch decoder's
// (batch_score_kernel.h): AVX-512, AVX2 and plain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "batch_decoder.h"
#include "codec.h"
#include "streams.h"

namespace celpkit {

// WeightingState of every lane (field meanings in codec.h). The input
// history and the three ten-sample histories slide on together from
// `historyBase`.
struct BatchWeightingLanes {
    BatchLanes window[kWeightingWindow.length()];
    BatchLanes recursiveDecay;
    BatchLanes zeroFactors[kWeightingOrder];
    BatchLanes poleFactors[kWeightingOrder];
    BatchLanes zeroCoeffs[kWeightingOrder + 1];
    BatchLanes poleCoeffs[kWeightingOrder + 1];
    BatchLanes recursiveCorr[kWeightingOrder + 1];
    BatchLanes inputHistory[kInputPast + kVectorSize + kBatchSlack];          // s[-60..4]
    BatchLanes decodedHistory[kWeightingMemory + kVectorSize + kBatchSlack];  // d[-10..4]
    BatchLanes weightedDecoded[kWeightingMemory + kVectorSize + kBatchSlack]; // u[-10..4]
    BatchLanes weightedInput[kWeightingMemory + kVectorSize + kBatchSlack];   // v[-10..4]
    int32_t historyBase;
    int32_t unused[kBatchPad - 1];
};
static_assert(sizeof(BatchWeightingLanes) % 64 == 0);

struct BatchScoreLanes {
    BatchCodecLanes codec;
    BatchWeightingLanes weighting;
    int32_t vectorCounter[kBatchLanes];
};

// One step: lane l scores codeword codewords[l] (0..1023; the caller puts a
// legal codeword into lanes whose result it does not want) against the
// input vector samples[0..4][l] (file samples) and receives the vector's RMS
// level in levels[l] and its weighted error (before the floor) in
// errors[l], as scoreInput and scoreCodeword form them. Every lane's
// counter advances.
using BatchScoreStepFunction = void (*)(BatchScoreLanes& lanes, const int32_t codewords[kBatchLanes],
                                        const BatchLanes samples[kVectorSize], double levels[kBatchLanes],
                                        double errors[kBatchLanes]);
// A whole adaptation cycle: the four steps of codewords[v], samples[5 v ..
// 5 v + 4], levels[v] and errors[v], every lane's counter a multiple of four
// at the start (lanes whose results are not wanted may be on any phase).
using BatchScoreCycleFunction = void (*)(BatchScoreLanes& lanes, const int32_t codewords[kBatchCycle][kBatchLanes],
                                         const BatchLanes samples[kBatchCycle * kVectorSize],
                                         double levels[kBatchCycle][kBatchLanes],
                                         double errors[kBatchCycle][kBatchLanes]);

// As BatchKernel: with no more than aloneAtOrBelow live streams left, each
// is scored alone (the single-stream scorer is then the faster way).
struct BatchScoreKernel {
    BatchScoreStepFunction step;
    BatchScoreCycleFunction cycle;
    int aloneAtOrBelow;
};
using BatchScoreKernelRef = const BatchScoreKernel*;

// The kernel of the given build, or nullptr if it is not in this library or
// the processor cannot run it; the fastest one the processor can run (the
// same build as batchKernel()).
BatchScoreKernelRef batchScoreKernelFor(BatchIsa isa);
BatchScoreKernelRef batchScoreKernel();

// The weighting analysis's lags of one lane from its windowed samples ws and
// the integer lag sums S (S[k], S[12 + k]: the recursive and the direct part
// of lag k, valid when `exact`), as weightingWindowAnalysis forms them from
// the same window (weighting_filter.cpp); compiled for any processor, so
// that every build of the kernel calls the same scalar code.
void weightingLagsOfLane(const double ws[kWeightingWindow.length()], const int64_t S[24], bool exact, double decay,
                         double rrec[kWeightingOrder + 1], double r[kWeightingOrder + 1]);

// A batch of scorers: the lanes and, for every lane, the record of the
// stream it holds (its WSNR sums stay there; the codec state is copied
// there whenever the stream leaves the lockstep).
struct BatchScorer {
    BatchScoreLanes lanes;
    ScorerStream home[kBatchLanes];
    int32_t attached[kBatchLanes];
};

void batchScorerInit(BatchScorer& batch);
void batchScorerAttach(BatchScorer& batch, int lane, const ScorerStream& stream);
void batchScorerDetach(BatchScorer& batch, int lane, ScorerStream& stream);

// Scores counts[l] vectors of every attached lane l with counts[l] > 0:
// samples[l] holds 5 * counts[l] file samples, codewords[l] counts[l]
// codewords. A lane stops at its first illegal codeword (above 1023), with
// its state as it was before it, as scoreLegalVectors stops; scored[l]
// receives the number of vectors scored, illegal[l] whether the lane
// stopped at an illegal codeword (both 0 for lanes not scored). Lanes on
// other places of the adaptation cycle are first brought into step by
// scoring one to three vectors alone; one or two streams left are finished
// alone.
void batchScore(BatchScorer& batch, BatchScoreKernelRef kernel, const int16_t* const samples[kBatchLanes],
                const uint16_t* const codewords[kBatchLanes], const size_t counts[kBatchLanes],
                size_t scored[kBatchLanes], bool illegal[kBatchLanes]);

}  // namespace celpkit
