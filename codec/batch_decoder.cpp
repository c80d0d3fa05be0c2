// The batch driver: lanes in and out of the lockstep, illegal codewords,
// streams of different lengths and different places in the adaptation cycle.
#include "batch_decoder.h"
#include "batch_lockstep.h"

#include "postfilter_internal.h"

namespace celpkit {
namespace {

// Decodes codewords [pos, end) of one lane alone, on its home record; stops
// at an illegal codeword.
void decodeAlone(BatchDecoder& b, int lane, const uint16_t* codewords, size_t end, int16_t* samples, size_t& pos,
                 bool& illegal) {
    DecoderStream& s = b.home[lane];
    // The lane holds the current state and the home record may be stale, so it is refreshed before
    // decoding and copied back afterwards.
    batchLaneToStream(b.lanes, lane, s);
    pos += decodeLegalCodewords(s, codewords + pos, end - pos, samples + pos * kVectorSize);
    // Stopping short of end means an illegal codeword, and pos is then its index.
    if (pos < end) illegal = true;
    batchLaneFromStream(b.lanes, lane, s);
}

}  // namespace

void batchInit(BatchDecoder& batch) {
    // One base serves all lanes, so their histories slide together. The bases are set first
    // because a lane's place in the buffers depends on them.
    batch.lanes.codec.synthBase = 0;
    batch.lanes.codec.gainBase = 0;
    batch.lanes.postfilter.historyBase = 0;
    batch.lanes.postfilter.residualBase = 0;
    for (int l = 0; l < kBatchLanes; ++l) {
        batch.attached[l] = 0;
        decoderInit(batch.home[l], 0);
        batchLaneClear(batch.lanes, l);
    }
}

void batchAttach(BatchDecoder& batch, int lane, const DecoderStream& stream) {
    // The whole stream is kept, including the parts that the lanes do not carry.
    batch.home[lane] = stream;
    batchLaneFromStream(batch.lanes, lane, stream);
    batch.attached[lane] = 1;
}

void batchDetach(BatchDecoder& batch, int lane, DecoderStream& stream) {
    // The lane is merged into the home record, which still has the parts left out of the lanes, so
    // the caller gets a complete stream back.
    batchLaneToStream(batch.lanes, lane, batch.home[lane]);
    stream = batch.home[lane];
    batch.attached[lane] = 0;
    decoderInit(batch.home[lane], 0);
    batchLaneClear(batch.lanes, lane);
}

void batchDecode(BatchDecoder& b, BatchStepKernel kernel, const uint16_t* const codewords[kBatchLanes],
                 const size_t counts[kBatchLanes], int16_t* const samples[kBatchLanes], size_t decoded[kBatchLanes],
                 bool illegal[kBatchLanes]) {
    BatchLockstep lock;
    const bool* live = lock.live;
    size_t* pos = lock.pos;
    auto home = [&](int l) { batchLaneToStream(b.lanes, l, b.home[l]); };
    auto back = [&](int l) { batchLaneFromStream(b.lanes, l, b.home[l]); };
    auto alone = [&](int l, size_t end) { decodeAlone(b, l, codewords[l], end, samples[l], pos[l], illegal[l]); };
    // Needs home and alone because lanes out of step may have to decode a few codewords by
    // themselves first.
    lock.start(b.attached, counts, b.lanes.vectorCounter, illegal, home, alone);

    int32_t step[kBatchLanes];
    int16_t out[kBatchLanes][kVectorSize];
    int32_t cycleCodewords[kBatchCycle][kBatchLanes];
    int16_t cycleOut[kBatchCycle][kBatchLanes][kVectorSize];
    for (;;) {
        const int liveCount = lock.leave(codewords, counts, illegal, home);
        bool postfilter = false;
        // Worked out anew each round: once the last postfiltered stream has left, the other
        // threshold applies and the kernel can skip the postfilter.
        for (int l = 0; l < kBatchLanes; ++l) postfilter = postfilter || (live[l] && b.lanes.postfilterOn[l] == 1);
        if (liveCount <= kernel->aloneAtOrBelow[postfilter ? 1 : 0]) break;
        for (int l = 0; l < kBatchLanes; ++l) {
            step[l] = live[l] ? codewords[l][pos[l]] : 0;
            const BatchPostfilterLanes& pf = b.lanes.postfilter;
            const int32_t counter = b.lanes.vectorCounter[l];
            if (live[l] && b.lanes.postfilterOn[l] == 1 &&
                (pf.initialised[l] == 0 || (counter == 0 && pf.expectedCounter[l] != 0))) {
                // Where postfilterVector would start the stream afresh.
                PostfilterState reset{};
                postfilterReset(reset);
                DecoderStream& s = b.home[l];
                // The lane must be copied out first: only the postfilter part is replaced, and a
                // stale home record would otherwise overwrite the lane's codec state on the way
                // back.
                batchLaneToStream(b.lanes, l, s);
                s.postfilter = reset;
                batchLaneFromStream(b.lanes, l, s);
            }
        }
        // The reset check above is enough for all four vectors: a cycle starts at a multiple of
        // four, so a counter of 0 can fall only on its first vector.
        if (lock.wholeCycle(codewords, counts, b.lanes.vectorCounter)) {
            for (int l = 0; l < kBatchLanes; ++l)
                for (int v = 0; v < kBatchCycle; ++v) cycleCodewords[v][l] = live[l] ? codewords[l][pos[l] + v] : 0;
            kernel->cycle(b.lanes, cycleCodewords, cycleOut, postfilter);
            for (int l = 0; l < kBatchLanes; ++l) {
                if (!live[l]) continue;
                int16_t* dst = samples[l] + pos[l] * kVectorSize;
                // The kernel orders its output by vector, then lane; here each lane's samples
                // become contiguous. With five samples a vector, sample 3 of vector 2 goes to
                // dst[13].
                for (int v = 0; v < kBatchCycle; ++v)
                    for (int k = 0; k < kVectorSize; ++k) dst[v * kVectorSize + k] = cycleOut[v][l][k];
                pos[l] += kBatchCycle;
            }
            // Back to leave, so that finished lanes drop out before more codewords are read.
            continue;
        }
        kernel->step(b.lanes, step, out, postfilter);
        for (int l = 0; l < kBatchLanes; ++l) {
            if (!live[l]) continue;
            int16_t* dst = samples[l] + pos[l] * kVectorSize;
            for (int k = 0; k < kVectorSize; ++k) dst[k] = out[l][k];
            ++pos[l];
        }
    }
    // Streams finished alone still advance pos, so decoded is filled only after this call.
    lock.finish(b.attached, counts, alone, back);
    for (int l = 0; l < kBatchLanes; ++l) decoded[l] = pos[l];
}

}  // namespace celpkit
