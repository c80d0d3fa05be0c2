// Rating many streams side by side (celpkit_score_streams in celpkit.h): whole
// streams through one batch scorer (codec/batch_scorer.h), lanes refilled as
// streams end.
#include <cstdlib>
#include <new>

#include "batch_scorer.h"
#include "celpkit/celpkit.h"
#include "fp_environment.h"

extern "C" {

// Rates each stream from a fresh scorer and writes its figures at the stream's own index,
// whichever lane it ran in. The results array is required, while mean_db, scored and status may be
// null.
int celpkit_score_streams(size_t stream_count, const int16_t* const samples[], const uint16_t* const codewords[],
                          const size_t counts[], celpkit_wsnr_result results[], double mean_db[], size_t scored[],
                          int status[]) {
    if (stream_count == 0) return CELPKIT_OK;
    if (samples == nullptr || codewords == nullptr || counts == nullptr || results == nullptr)
        return CELPKIT_ERR_NULL_POINTER;
    // All pointers are checked before anything is allocated or written, so this error leaves the
    // output arrays unchanged. Empty streams may have null pointers.
    for (size_t i = 0; i < stream_count; ++i)
        if (counts[i] > 0 && (samples[i] == nullptr || codewords[i] == nullptr)) return CELPKIT_ERR_NULL_POINTER;
    // On whole 64-byte lines, as celpkit_batch_create places a batch.
    constexpr size_t kLine = 64;
    void* storage = std::aligned_alloc(kLine, (sizeof(celpkit::BatchScorer) + kLine - 1) / kLine * kLine);
    if (storage == nullptr) return CELPKIT_ERR_OUT_OF_MEMORY;
    celpkit::FloatingPointMode mode;
    // Constructed in place in the aligned memory, so it needs the explicit destructor call at the
    // end and must not be deleted.
    celpkit::BatchScorer& batch = *new (storage) celpkit::BatchScorer;
    celpkit::batchScorerInit(batch);
    // The starting state for all streams. Ended streams are detached into a record of their own,
    // so this one need not be set up again as in celpkit_decode_streams.
    celpkit::ScorerStream fresh;
    celpkit::scorerInit(fresh);
    const celpkit::BatchScoreKernelRef kernel = celpkit::batchScoreKernel();
    // Each call scores at most kChunk vectors a lane, so that a lane whose
    // stream ends gets the next one soon.
    constexpr size_t kChunk = 4096;
    constexpr int kLanes = celpkit::kBatchLanes;
    size_t stream[kLanes];  // the stream in each lane
    size_t done[kLanes];    // its vectors scored so far
    size_t next = 0;
    int result = CELPKIT_OK;
    // Final values for empty streams, which are passed over below and never reach a lane.
    for (size_t i = 0; i < stream_count; ++i) {
        results[i] = celpkit_wsnr_result{0, 0, 0.0f};
        if (mean_db != nullptr) mean_db[i] = 0.0;
        if (scored != nullptr) scored[i] = 0;
        if (status != nullptr) status[i] = CELPKIT_OK;
    }
    for (;;) {
        bool busy = false;
        for (int l = 0; l < kLanes; ++l) {
            if (batch.attached[l] != 1) {
                while (next < stream_count && counts[next] == 0) ++next;
                if (next < stream_count) {
                    stream[l] = next++;
                    done[l] = 0;
                    celpkit::batchScorerAttach(batch, l, fresh);
                }
            }
            // Stays false only when no lane holds a stream and none was left to attach, which ends
            // the outer loop.
            busy = busy || batch.attached[l] == 1;
        }
        if (!busy) break;
        const int16_t* x[kLanes];
        const uint16_t* cw[kLanes];
        size_t n[kLanes], got[kLanes];
        bool illegal[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            x[l] = nullptr;
            cw[l] = nullptr;
            n[l] = 0;
            if (batch.attached[l] != 1) continue;
            const size_t s = stream[l];
            // A stream of 5000 vectors is scored in passes of 4096 and 904. The samples advance by
            // CELPKIT_VECTOR_SIZE for each vector, the codewords by one.
            const size_t left = counts[s] - done[l];
            n[l] = left < kChunk ? left : kChunk;
            x[l] = samples[s] + done[l] * CELPKIT_VECTOR_SIZE;
            cw[l] = codewords[s] + done[l];
        }
        celpkit::batchScore(batch, kernel, x, cw, n, got, illegal);
        for (int l = 0; l < kLanes; ++l) {
            if (batch.attached[l] != 1) continue;
            const size_t s = stream[l];
            done[l] += got[l];
            // Reached the end or an illegal codeword: in both cases the stream is closed below and
            // its lane becomes free for the next pass.
            if (!illegal[l] && done[l] < counts[s]) continue;
            celpkit::ScorerStream finished;
            celpkit::batchScorerDetach(batch, l, finished);
            uint64_t counted;
            float wsnr;
            celpkit::scorerResult(finished, counted, wsnr);
            // Holds the vectors that counted and those scored. After an illegal codeword the
            // figures cover the part before it.
            results[s] = celpkit_wsnr_result{counted, done[l], wsnr};
            // The mean of the per-vector decibel values, which differs from the ratio in results.
            // A dbSum of 60 over 4 vectors gives 15. The test on count avoids dividing by zero
            // when no vector counted.
            if (mean_db != nullptr)
                mean_db[s] = finished.count > 0 ? finished.dbSum / static_cast<double>(finished.count) : 0.0;
            if (scored != nullptr) scored[s] = done[l];
            if (status != nullptr) status[s] = illegal[l] ? CELPKIT_ERR_ILLEGAL_CODEWORD : CELPKIT_OK;
            if (illegal[l]) result = CELPKIT_ERR_ILLEGAL_CODEWORD;
        }
    }
    // The destructor has to run before the memory under the object is freed.
    batch.~BatchScorer();
    std::free(storage);
    return result;
}

}  // extern "C"
