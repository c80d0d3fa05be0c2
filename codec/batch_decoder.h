// Batch decoding: up to kBatchLanes independent streams decoded side by side,
// one stream per lane of the processor's vector registers.
//
// Every value of a stream's state is held in one lane of a BatchLanes vector
// (lane-major: field[index][lane]); one step decodes one codeword in every
// lane. Each lane goes through exactly the operations of decodeVector and
// postfilterVector, in their order, with the same IEEE double operations, so
// every stream's samples and state are bit for bit those of decoding it
// alone. Work that differs from lane to lane (the codebook look-up, the
// power and logarithm, the pitch searches around each lane's own lags) is
// done lane by lane with the same scalar operations.
//
// The step kernel exists in up to three builds of one source
// (batch_kernel.h): AVX-512, AVX2 and plain (whatever the compiler makes of
// the vector types without special instructions); the first call chooses the
// one the processor has (batchKernel()).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "streams.h"

namespace celpkit {

inline constexpr int kBatchLanes = 16;

// The longer histories slide through buffers of this many extra samples
// instead of being moved by a vector's worth at every step: the window
// starts `base` samples into the buffer, moves on by five samples a step,
// and is copied back to the start of the buffer once the slack is used up.
inline constexpr int kBatchSlack = 5 * 64;
// The same for the gain histories, which move on by one value a step.
inline constexpr int kBatchGainSlack = 64;
// And for the postfilter's residual, which moves on by 20 values when the
// pitch is analysed in every lane at once.
inline constexpr int kBatchResidualSlack = 20 * 16;

// One value per lane. The kernels load and store these as vectors of the
// processor's width; only the alignment of a double is required, so that a
// batch record may live in any storage aligned for a double. The records
// keep their vectors on whole 64-byte lines of a record that starts on one
// (the kernels run faster so): the integers of each record come last,
// padded to a line (kBatchPad of them).
inline constexpr int kBatchPad = 16;

struct BatchLanes {
    double lane[kBatchLanes];
    double& operator[](int l) { return lane[l]; }
    double operator[](int l) const { return lane[l]; }
};

// GainState and SynthesisState of every lane (field meanings in codec.h).
struct BatchCodecLanes {
    BatchLanes logGainHistory[11 + kBatchGainSlack];       // lg[-10..0] from gainBase on
    BatchLanes gainAnalysisHistory[35 + kBatchGainSlack];  // h[-34..0] from gainBase on
    BatchLanes gainCoeffs[11];
    BatchLanes gainRecursiveCorr[11];
    BatchLanes synthRecursiveCorr[51];
    BatchLanes synthCoeffs[51];
    BatchLanes synthHistory[120 + kBatchSlack];  // y[-115..4] from synthBase on
    int32_t synthBase;
    int32_t gainBase;
    int32_t unused[kBatchPad - 2];
};

// PostfilterState of every lane.
struct BatchPostfilterLanes {
    BatchLanes lpcHistory[110 + kBatchSlack];  // x[-105..4] from historyBase on
    BatchLanes window[105];
    BatchLanes recursiveCorr[51];
    BatchLanes lpcCoeffs[11];
    BatchLanes reflectionCoeffs[10];
    BatchLanes inverseMemory[10];
    BatchLanes residual[240 + kBatchResidualSlack];  // r[-139..100] from residualBase on
    BatchLanes lowpassState[3];
    BatchLanes decimated[60];
    BatchLanes poleFactors[10];
    BatchLanes zeroFactors[10];
    BatchLanes speechHistory[245 + kBatchSlack];  // y[-239..5] from historyBase on
    BatchLanes ltpZeroCoeff;
    BatchLanes ltpGain;
    BatchLanes zeroCoeffs[11];
    BatchLanes poleCoeffs[11];
    BatchLanes tiltCoeff;
    BatchLanes zeroMemory[10];
    BatchLanes poleMemory[10];
    BatchLanes agcScale;
    int32_t residualPos[kBatchLanes];
    int32_t prevPitchPeriod[kBatchLanes];
    int32_t pitchPeriod[kBatchLanes];
    int32_t initialised[kBatchLanes];
    int32_t expectedCounter[kBatchLanes];
    int32_t historyBase;
    int32_t residualBase;
    int32_t unused[kBatchPad - 2];
};

struct BatchLanesState {
    BatchCodecLanes codec;
    BatchPostfilterLanes postfilter;
    int32_t vectorCounter[kBatchLanes];
    int32_t postfilterOn[kBatchLanes];   // 1: the lane's stream is postfiltered
};
static_assert(sizeof(BatchCodecLanes) % 64 == 0 && sizeof(BatchPostfilterLanes) % 64 == 0);

// One step: lane l decodes codewords[l] (0..1023; the caller puts a legal
// codeword into lanes whose result it does not want) with the output
// limited, postfilters it if its postfilterOn is 1 (the postfilter runs
// only when `postfilter` is true, which the caller sets when any lane has
// it on), and writes the five file samples to samples[l]. Every lane's
// counter advances. A lane whose postfilter is on must have been given a
// reset postfilter state (postfilterReset) where postfilterVector would reset
// it (a record never used, or counter 0 after other vectors); the kernel
// keeps each lane's expectedCounter as postfilterVector does.
using BatchStepFunction = void (*)(BatchLanesState& lanes, const int32_t codewords[kBatchLanes],
                                   int16_t samples[kBatchLanes][kVectorSize], bool postfilter);

// A whole adaptation cycle: the four steps of codewords[0..3] (samples[v]
// for step v) with every lane's counter a multiple of four at the start,
// with exactly the results of the four steps. Lanes whose results are not
// wanted may be on any phase; their values stay harmless.
inline constexpr int kBatchCycle = 4;
using BatchCycleFunction = void (*)(BatchLanesState& lanes, const int32_t codewords[kBatchCycle][kBatchLanes],
                                    int16_t samples[kBatchCycle][kBatchLanes][kVectorSize], bool postfilter);

// The kernels of one build, and how few live lanes the lockstep carries:
// once no more than aloneAtOrBelow[0] streams (aloneAtOrBelow[1] when one of
// them is postfiltered) are left, each goes on alone on the cycle decoder,
// which is then the faster way (batch_dispatch.cpp).
struct BatchKernel {
    BatchStepFunction step;
    BatchCycleFunction cycle;
    int aloneAtOrBelow[2];
};
using BatchStepKernel = const BatchKernel*;

enum class BatchIsa { Plain, Avx2, Avx512 };

// The kernel of the given build, or nullptr if it is not in this library or
// the processor cannot run it.
BatchStepKernel batchKernelFor(BatchIsa isa);
// The fastest kernel the processor can run, chosen on the first call.
BatchStepKernel batchKernel();
BatchIsa batchKernelIsa();
const char* batchIsaName(BatchIsa isa);

// Lane <-> stream copies. The weighting filter part of a DecoderStream is
// not used by decoding and is not copied; the postfilter part is copied only
// for streams with the postfilter on.
void batchLaneFromStream(BatchLanesState& lanes, int lane, const DecoderStream& stream);
void batchLaneToStream(const BatchLanesState& lanes, int lane, DecoderStream& stream);
// Sets a lane to a fresh stream (postfilter off), so that an empty lane
// computes on harmless values.
void batchLaneClear(BatchLanesState& lanes, int lane);

// A batch: the lanes and, for every lane, the record of the stream it holds
// (`home`): the parts of a DecoderStream that decoding does not change are
// kept there, and a lane is copied into it whenever the stream leaves the
// lockstep (it is finished or stopped, or decodes a few codewords alone).
struct BatchDecoder {
    BatchLanesState lanes;
    DecoderStream home[kBatchLanes];
    int32_t attached[kBatchLanes];  // 1: the lane holds a stream
};

// Sets every lane empty.
void batchInit(BatchDecoder& batch);
// Puts a stream into an empty lane / takes it out again (the lane is empty
// afterwards).
void batchAttach(BatchDecoder& batch, int lane, const DecoderStream& stream);
void batchDetach(BatchDecoder& batch, int lane, DecoderStream& stream);

// Decodes counts[l] codewords of codewords[l] into samples[l] (5 per
// codeword) for every attached lane l with counts[l] > 0, all lanes in
// lockstep with `kernel`. A lane stops at its first illegal codeword (a
// value above 1023), with its state as it was before it. decoded[l]
// receives the number of codewords decoded, illegal[l] whether the lane
// stopped at an illegal codeword (both 0 for lanes not decoded).
//
// Lanes whose place in the four-vector cycle of adaptations differs from
// the others' are first brought into step by decoding one to three
// codewords alone, so that the analyses run for all lanes at once; when
// only one or two streams are left, they are finished alone. Whole cycles
// of four legal codewords in every lane go through the cycle kernel.
void batchDecode(BatchDecoder& batch, BatchStepKernel kernel, const uint16_t* const codewords[kBatchLanes],
                 const size_t counts[kBatchLanes], int16_t* const samples[kBatchLanes], size_t decoded[kBatchLanes],
                 bool illegal[kBatchLanes]);

}  // namespace celpkit
