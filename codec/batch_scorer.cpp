// The batch scorer's driver (batch_scorer.h): the choice of kernel, the lane
// copies of a ScorerStream, lanes in and out of the lockstep, illegal
// codewords, streams of different lengths and different places in the
// adaptation cycle. The tally of every vector is formed lane by lane by the
// single stream's own function (scoreTally).
#include "batch_scorer.h"
#include "batch_lane_copies.h"
#include "batch_lockstep.h"

#include <cstring>

namespace celpkit {

// (aloneAtOrBelow from runs of 3 to 16 lanes beside the single-stream
// scorer, Zen 4; the plain kernel as the SSE2 baseline compiles it.)
#define CELPKIT_SCORE_KERNEL_OF(ns, alone)                                                                      \
    namespace ns {                                                                                              \
    void batchScoreStep(BatchScoreLanes&, const int32_t[kBatchLanes], const BatchLanes[kVectorSize],           \
                        double[kBatchLanes], double[kBatchLanes]);                                              \
    void batchScoreCycle(BatchScoreLanes&, const int32_t[kBatchCycle][kBatchLanes],                            \
                         const BatchLanes[kBatchCycle * kVectorSize], double[kBatchCycle][kBatchLanes],        \
                         double[kBatchCycle][kBatchLanes]);                                                     \
    constexpr BatchScoreKernel kKernel{&batchScoreStep, &batchScoreCycle, alone};                              \
    }
// The last argument becomes aloneAtOrBelow, which batchScore compares with <=: the plain kernel
// keeps the lockstep from 13 live lanes up, the AVX2 kernel from 7 and the AVX-512 kernel from 5.
CELPKIT_SCORE_KERNEL_OF(batch_score_plain, 12)
#if defined(CELPKIT_BATCH_X86)
CELPKIT_SCORE_KERNEL_OF(batch_score_avx2, 6)
CELPKIT_SCORE_KERNEL_OF(batch_score_avx512, 4)
#endif
#undef CELPKIT_SCORE_KERNEL_OF

BatchScoreKernelRef batchScoreKernelFor(BatchIsa isa) {
    // The processor runs a build of the scorer where it runs the decoder's.
    if (batchKernelFor(isa) == nullptr) return nullptr;
    switch (isa) {
        case BatchIsa::Plain: return &batch_score_plain::kKernel;
#if defined(CELPKIT_BATCH_X86)
        case BatchIsa::Avx2: return &batch_score_avx2::kKernel;
        case BatchIsa::Avx512: return &batch_score_avx512::kKernel;
#else
        default: return nullptr;
#endif
    }
    // Reached in the x86 build, whose switch has no default, by a value that matches no case.
    return nullptr;
}

BatchScoreKernelRef batchScoreKernel() {
    // Chosen on the first call and kept for the life of the process; the initialisation of a local
    // static is safe when several threads make that first call together.
    static const BatchScoreKernelRef chosen = batchScoreKernelFor(batchKernelIsa());
    return chosen;
}

namespace {

// The exact counterpart of laneToStream: a state field added to one must be added to the other, or
// it is lost when a stream enters or leaves a lane. The WSNR sums are not copied, so callers must
// keep the stream's record in home as well.
void laneFromStream(BatchScoreLanes& lanes, int lane, const ScorerStream& stream) {
    const CodecState& s = stream.codec;
    codecToLane(lanes.codec, lane, s);
    BatchWeightingLanes& w = lanes.weighting;
    const WeightingState& sw = s.weighting;
    toLane(w.window, lane, sw.window);
    w.recursiveDecay[lane] = sw.recursiveDecay;
    toLane(w.zeroFactors, lane, sw.zeroFactors);
    toLane(w.poleFactors, lane, sw.poleFactors);
    toLane(w.zeroCoeffs, lane, sw.zeroCoeffs);
    toLane(w.poleCoeffs, lane, sw.poleCoeffs);
    toLane(w.recursiveCorr, lane, sw.recursiveCorr);
    // One historyBase serves all lanes, so a stream entering later must have its histories placed
    // at the base the others have reached.
    toLane(w.inputHistory, w.historyBase, lane, sw.inputHistory);
    toLane(w.decodedHistory, w.historyBase, lane, sw.decodedHistory);
    toLane(w.weightedDecoded, w.historyBase, lane, sw.weightedDecoded);
    toLane(w.weightedInput, w.historyBase, lane, sw.weightedInput);
    lanes.vectorCounter[lane] = stream.vectorCounter;
}

// The codec state and the counter; the WSNR sums stay in the record.
void laneToStream(const BatchScoreLanes& lanes, int lane, ScorerStream& stream) {
    CodecState& s = stream.codec;
    codecFromLane(s, lanes.codec, lane);
    const BatchWeightingLanes& w = lanes.weighting;
    WeightingState& sw = s.weighting;
    fromLane(sw.window, w.window, lane);
    sw.recursiveDecay = w.recursiveDecay[lane];
    fromLane(sw.zeroFactors, w.zeroFactors, lane);
    fromLane(sw.poleFactors, w.poleFactors, lane);
    fromLane(sw.zeroCoeffs, w.zeroCoeffs, lane);
    fromLane(sw.poleCoeffs, w.poleCoeffs, lane);
    fromLane(sw.recursiveCorr, w.recursiveCorr, lane);
    fromLane(sw.inputHistory, w.inputHistory, w.historyBase, lane);
    fromLane(sw.decodedHistory, w.decodedHistory, w.historyBase, lane);
    fromLane(sw.weightedDecoded, w.weightedDecoded, w.historyBase, lane);
    fromLane(sw.weightedInput, w.weightedInput, w.historyBase, lane);
    stream.vectorCounter = lanes.vectorCounter[lane];
}

const ScorerStream& freshScorer() {
    static const ScorerStream kFresh = [] {
        ScorerStream s;
        // Clears the record first, so that a field scorerInit might not set is zero rather than
        // indeterminate.
        std::memset(static_cast<void*>(&s), 0, sizeof s);
        scorerInit(s);
        return s;
    }();
    return kFresh;
}

// Scores vectors [pos, end) of one lane alone, on its home record, as
// scoreLegalVectors does; stops at an illegal codeword.
void scoreAlone(BatchScorer& b, int lane, const int16_t* samples, const uint16_t* codewords, size_t end, size_t& pos,
                bool& illegal) {
    ScorerStream& s = b.home[lane];
    // The lanes hold the newer codec state and the home record holds the sums, so the two are
    // joined before the single-stream scorer runs.
    laneToStream(b.lanes, lane, s);
    pos += scoreLegalVectors(s, samples + pos * kVectorSize, codewords + pos, end - pos);
    // A short count means an illegal codeword: with pos 2 and end 6, a return of 3 leaves pos at
    // 5, the index of that codeword. The flag is only ever raised here, never cleared.
    if (pos < end) illegal = true;
    laneFromStream(b.lanes, lane, s);
}

}  // namespace

void batchScorerInit(BatchScorer& batch) {
    // The bases come before the loop because laneFromStream reads historyBase to place the
    // histories.
    batch.lanes.codec.synthBase = 0;
    batch.lanes.codec.gainBase = 0;
    batch.lanes.weighting.historyBase = 0;
    for (int l = 0; l < kBatchLanes; ++l) {
        batch.attached[l] = 0;
        batch.home[l] = freshScorer();
        // Empty lanes get a valid starting state too, since the kernel computes every lane whether
        // or not a stream is attached.
        laneFromStream(batch.lanes, l, freshScorer());
    }
}

// Replaces whatever the lane held without looking at attached; a stream still wanted from that
// lane must be detached first.
void batchScorerAttach(BatchScorer& batch, int lane, const ScorerStream& stream) {
    batch.home[lane] = stream;
    laneFromStream(batch.lanes, lane, stream);
    batch.attached[lane] = 1;
}

void batchScorerDetach(BatchScorer& batch, int lane, ScorerStream& stream) {
    // Must precede the copy out: until then the home record has current sums but possibly an old
    // codec state.
    laneToStream(batch.lanes, lane, batch.home[lane]);
    stream = batch.home[lane];
    batch.attached[lane] = 0;
    batch.home[lane] = freshScorer();
    laneFromStream(batch.lanes, lane, freshScorer());
}

void batchScore(BatchScorer& b, BatchScoreKernelRef kernel, const int16_t* const samples[kBatchLanes],
                const uint16_t* const codewords[kBatchLanes], const size_t counts[kBatchLanes],
                size_t scored[kBatchLanes], bool illegal[kBatchLanes]) {
    BatchLockstep lock;
    const bool* live = lock.live;
    size_t* pos = lock.pos;
    // The kernel also advances lanes that are not live, which spoils their state there. So home
    // saves a stream's state when it drops out of the lockstep, and back reloads the lane from
    // that record at the end.
    auto home = [&](int l) { laneToStream(b.lanes, l, b.home[l]); };
    auto back = [&](int l) { laneFromStream(b.lanes, l, b.home[l]); };
    auto alone = [&](int l, size_t end) { scoreAlone(b, l, samples[l], codewords[l], end, pos[l], illegal[l]); };
    lock.start(b.attached, counts, b.lanes.vectorCounter, illegal, home, alone);

    int32_t stepCodewords[kBatchCycle][kBatchLanes];
    BatchLanes input[kBatchCycle * kVectorSize];
    double levels[kBatchCycle][kBatchLanes];
    double errors[kBatchCycle][kBatchLanes];
    for (;;) {
        // Checked before every kernel call, so that a stream that is finished or facing an illegal
        // codeword is out before its next vector is read. With the AVX2 kernel, 6 live streams end
        // the loop and 7 continue it.
        if (lock.leave(codewords, counts, illegal, home) <= kernel->aloneAtOrBelow) break;
        // The cycle function needs every live lane's counter at a multiple of four and a full
        // cycle of vectors to score; otherwise a single vector is scored and the question is asked
        // again.
        const bool whole = lock.wholeCycle(codewords, counts, b.lanes.vectorCounter);
        const int vectors = whole ? kBatchCycle : 1;
        for (int l = 0; l < kBatchLanes; ++l) {
            for (int v = 0; v < vectors; ++v) {
                // Lanes that are not live get codeword 0, which is legal as the kernel requires,
                // and zero samples; their caller's arrays are not touched, as they may be used up
                // or absent.
                stepCodewords[v][l] = 0;
                const int16_t* x = nullptr;
                if (live[l]) {
                    const size_t at = pos[l] + static_cast<size_t>(v);
                    x = samples[l] + at * kVectorSize;
                    stepCodewords[v][l] = codewords[l][at];
                }
                // Transposes from one stream after another to one sample across all lanes. With
                // pos 8 and v 2, samples 50 to 54 of stream l go to input[10..14][l], still at
                // file scale.
                for (int k = 0; k < kVectorSize; ++k) input[v * kVectorSize + k][l] = x != nullptr ? x[k] : 0.0;
            }
        }
        if (whole)
            kernel->cycle(b.lanes, stepCodewords, input, levels, errors);
        else
            kernel->step(b.lanes, stepCodewords[0], input, levels[0], errors[0]);
        for (int l = 0; l < kBatchLanes; ++l) {
            if (!live[l]) continue;
            // The tally goes vector by vector in stream order, because floating-point sums depend
            // on the order of addition and must match those of a stream scored alone.
            for (int v = 0; v < vectors; ++v) scoreTally(b.home[l], levels[v][l], errors[v][l], nullptr);
            pos[l] += static_cast<size_t>(vectors);
        }
    }
    // Streams still live at the break are scored to their ends by alone, which starts from the
    // lane's state; those that left earlier have their true state only in home.
    lock.finish(b.attached, counts, alone, back);
    for (int l = 0; l < kBatchLanes; ++l) scored[l] = pos[l];
}

}  // namespace celpkit
