// The batch driver: lanes in and out of the lockstep, illegal codewords,
// streams of different lengths and different places in the adaptation cycle.
#include "batch_decoder.h"

#include "postfilter_internal.h"

namespace celpkit {
namespace {

// The place in the four-vector cycle as the analyses see it.
int cyclePhase(int32_t counter) { return adaptationPhase(counter); }

// Decodes codewords [pos, end) of one lane alone, on its home record; stops
// at an illegal codeword.
void decodeAlone(BatchDecoder& b, int lane, const uint16_t* codewords, size_t end, int16_t* samples, size_t& pos,
                 bool& illegal) {
    DecoderStream& s = b.home[lane];
    batchLaneToStream(b.lanes, lane, s);
    for (; pos < end; ++pos) {
        if (decodeCodeword(s, codewords[pos], samples + pos * kVectorSize) != DecodeResult::Ok) {
            illegal = true;
            break;
        }
    }
    batchLaneFromStream(b.lanes, lane, s);
}

}  // namespace

void batchInit(BatchDecoder& batch) {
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
    batch.home[lane] = stream;
    batchLaneFromStream(batch.lanes, lane, stream);
    batch.attached[lane] = 1;
}

void batchDetach(BatchDecoder& batch, int lane, DecoderStream& stream) {
    batchLaneToStream(batch.lanes, lane, batch.home[lane]);
    stream = batch.home[lane];
    batch.attached[lane] = 0;
    decoderInit(batch.home[lane], 0);
    batchLaneClear(batch.lanes, lane);
}

void batchDecode(BatchDecoder& b, BatchStepKernel kernel, const uint16_t* const codewords[kBatchLanes],
                 const size_t counts[kBatchLanes], int16_t* const samples[kBatchLanes], size_t decoded[kBatchLanes],
                 bool illegal[kBatchLanes]) {
    bool live[kBatchLanes];
    size_t pos[kBatchLanes];
    int liveCount = 0;
    int phaseCount[4] = {0, 0, 0, 0};
    for (int l = 0; l < kBatchLanes; ++l) {
        pos[l] = 0;
        illegal[l] = false;
        live[l] = b.attached[l] == 1 && counts[l] > 0;
        if (live[l]) {
            ++liveCount;
            ++phaseCount[cyclePhase(b.lanes.vectorCounter[l])];
        } else if (b.attached[l] == 1) {
            // A stream that sits this call out: its lane computes along with
            // the others, so its state waits at home.
            batchLaneToStream(b.lanes, l, b.home[l]);
        }
    }
    // Bring the lanes into step with the most common phase.
    int target = 0;
    for (int p = 1; p < 4; ++p)
        if (phaseCount[p] > phaseCount[target]) target = p;
    for (int l = 0; l < kBatchLanes; ++l) {
        if (!live[l]) continue;
        const size_t ahead = static_cast<size_t>((target - cyclePhase(b.lanes.vectorCounter[l]) + 4) % 4);
        if (ahead == 0) continue;
        decodeAlone(b, l, codewords[l], ahead < counts[l] ? ahead : counts[l], samples[l], pos[l], illegal[l]);
    }

    int32_t step[kBatchLanes];
    int16_t out[kBatchLanes][kVectorSize];
    int32_t cycleCodewords[kBatchCycle][kBatchLanes];
    int16_t cycleOut[kBatchCycle][kBatchLanes][kVectorSize];
    for (;;) {
        // Lanes leave the lockstep when they are done or meet an illegal
        // codeword; their state goes home and comes back at the end.
        liveCount = 0;
        bool postfilter = false;
        for (int l = 0; l < kBatchLanes; ++l) {
            if (live[l] && (illegal[l] || pos[l] >= counts[l] || codewords[l][pos[l]] > 1023)) {
                if (!illegal[l] && pos[l] < counts[l]) illegal[l] = true;
                live[l] = false;
                batchLaneToStream(b.lanes, l, b.home[l]);
            }
            if (live[l]) {
                ++liveCount;
                postfilter = postfilter || b.lanes.postfilterOn[l] == 1;
            }
        }
        if (liveCount <= 2) break;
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
                batchLaneToStream(b.lanes, l, s);
                s.postfilter = reset;
                batchLaneFromStream(b.lanes, l, s);
            }
        }
        // A whole cycle when every live lane starts one and has its four
        // codewords, all legal (the live lanes are all on one phase).
        bool whole = true;
        for (int l = 0; l < kBatchLanes && whole; ++l) {
            if (!live[l]) continue;
            whole = cyclePhase(b.lanes.vectorCounter[l]) == 0 && counts[l] - pos[l] >= kBatchCycle;
            for (int v = 0; v < kBatchCycle && whole; ++v) whole = codewords[l][pos[l] + v] <= 1023;
        }
        if (whole) {
            for (int l = 0; l < kBatchLanes; ++l)
                for (int v = 0; v < kBatchCycle; ++v) cycleCodewords[v][l] = live[l] ? codewords[l][pos[l] + v] : 0;
            kernel->cycle(b.lanes, cycleCodewords, cycleOut, postfilter);
            for (int l = 0; l < kBatchLanes; ++l) {
                if (!live[l]) continue;
                int16_t* dst = samples[l] + pos[l] * kVectorSize;
                for (int v = 0; v < kBatchCycle; ++v)
                    for (int k = 0; k < kVectorSize; ++k) dst[v * kVectorSize + k] = cycleOut[v][l][k];
                pos[l] += kBatchCycle;
            }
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
    // The last one or two streams go on alone; then every lane that left the
    // lockstep gets its state back.
    for (int l = 0; l < kBatchLanes; ++l) {
        if (live[l]) {
            decodeAlone(b, l, codewords[l], counts[l], samples[l], pos[l], illegal[l]);
            continue;
        }
        if (b.attached[l] == 1) batchLaneFromStream(b.lanes, l, b.home[l]);
    }
    for (int l = 0; l < kBatchLanes; ++l) decoded[l] = pos[l];
}

}  // namespace celpkit
