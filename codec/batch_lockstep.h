// The lanes of a batch call in and out of the lockstep, for the batch
// decoder's and the batch scorer's drivers: which lanes take part, bringing
// them to one phase of the adaptation cycle, leaving it where a stream ends
// or meets an illegal codeword, whole cycles, and the streams that go on
// alone at the end. What a lane's stream does alone and how its record goes
// home and back are the driver's (`alone(l, end)` goes on from pos[l] to end
// or to an illegal codeword, setting illegal[l]; `home(l)` stores the lane in
// its home record, `back(l)` loads it from there).
#pragma once

#include <cstddef>
#include <cstdint>

#include "batch_decoder.h"

namespace celpkit {

struct BatchLockstep {
    bool live[kBatchLanes];
    size_t pos[kBatchLanes];

    // The attached lanes with something to do are live; the other attached
    // lanes compute along with them, so their state waits at home. The live
    // lanes are then brought alone to the phase most of them are on.
    template <typename Home, typename Alone>
    void start(const int32_t attached[kBatchLanes], const size_t counts[kBatchLanes],
               const int32_t counters[kBatchLanes], bool illegal[kBatchLanes], Home home, Alone alone) {
        int phaseCount[4] = {0, 0, 0, 0};
        for (int l = 0; l < kBatchLanes; ++l) {
            pos[l] = 0;
            illegal[l] = false;
            live[l] = attached[l] == 1 && counts[l] > 0;
            if (live[l])
                ++phaseCount[adaptationPhase(counters[l])];
            else if (attached[l] == 1)
                home(l);
        }
        int target = 0;
        for (int p = 1; p < 4; ++p)
            if (phaseCount[p] > phaseCount[target]) target = p;
        for (int l = 0; l < kBatchLanes; ++l) {
            if (!live[l]) continue;
            const size_t ahead = static_cast<size_t>((target - adaptationPhase(counters[l]) + 4) % 4);
            if (ahead != 0) alone(l, ahead < counts[l] ? ahead : counts[l]);
        }
    }

    // Lanes leave the lockstep when they are done or meet an illegal
    // codeword; their state goes home. Returns the number still live.
    template <typename Home>
    int leave(const uint16_t* const codewords[kBatchLanes], const size_t counts[kBatchLanes],
              bool illegal[kBatchLanes], Home home) {
        int liveCount = 0;
        for (int l = 0; l < kBatchLanes; ++l) {
            if (live[l] && (illegal[l] || pos[l] >= counts[l] || codewords[l][pos[l]] > 1023)) {
                if (!illegal[l] && pos[l] < counts[l]) illegal[l] = true;
                live[l] = false;
                home(l);
            }
            if (live[l]) ++liveCount;
        }
        return liveCount;
    }

    // Whether every live lane starts a cycle and has its four codewords, all
    // legal (the live lanes are all on one phase).
    bool wholeCycle(const uint16_t* const codewords[kBatchLanes], const size_t counts[kBatchLanes],
                    const int32_t counters[kBatchLanes]) const {
        bool whole = true;
        for (int l = 0; l < kBatchLanes && whole; ++l) {
            if (!live[l]) continue;
            whole = adaptationPhase(counters[l]) == 0 && counts[l] - pos[l] >= kBatchCycle;
            for (int v = 0; v < kBatchCycle && whole; ++v) whole = codewords[l][pos[l] + v] <= 1023;
        }
        return whole;
    }

    // The last streams go on alone; then every lane that left the lockstep
    // gets its state back.
    template <typename Alone, typename Back>
    void finish(const int32_t attached[kBatchLanes], const size_t counts[kBatchLanes], Alone alone, Back back) {
        for (int l = 0; l < kBatchLanes; ++l) {
            if (live[l])
                alone(l, counts[l]);
            else if (attached[l] == 1)
                back(l);
        }
    }
};

}  // namespace celpkit
