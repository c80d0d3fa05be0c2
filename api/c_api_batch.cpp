// The batch section of the C interface (celpkit.h): decoder streams in the
// lanes of one batch (codec/batch_decoder.h).
#include <cstdlib>
#include <cstring>
#include <new>

#include "batch_decoder.h"
#include "celpkit/celpkit.h"
#include "decoder_record.h"
#include "fp_environment.h"
#include "stream_group_encoder.h"

namespace {

// Distinct from the tags of the other records, so one of those passed as a batch is refused if its
// bytes at this position do not happen to match.
constexpr uint32_t kBatchTag = 0x43504b42u;  // "CPKB"

}  // namespace

// The lanes first, so that they start on a 64-byte line where the record
// does (celpkit_batch_create allocates it so).
struct celpkit_batch {
    celpkit::BatchDecoder batch;
    uint32_t tag;
    uint64_t vectors[celpkit::kBatchLanes];  // vectors of each lane's stream, as celpkit_decoder_vectors
};

// The public arrays are declared by one constant and the loops in decodeLanes run to the other.
// Were they to differ, lanes would be skipped or arrays read past their end.
static_assert(CELPKIT_BATCH_LANES == celpkit::kBatchLanes);

namespace {

// The same two tests in the same order as for the other records: null first, since the tag can be
// read only through a valid pointer.
int checkedBatch(const celpkit_batch* batch) {
    if (batch == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (batch->tag != kBatchTag) return CELPKIT_ERR_NOT_INITIALIZED;
    return CELPKIT_OK;
}

// Has to be asked before attached[lane] is read. The callers put it first in a condition that
// stops there when the lane is out of range.
bool laneInRange(int lane) { return lane >= 0 && lane < CELPKIT_BATCH_LANES; }

// celpkit_batch_decode after the argument checks.
int decodeLanes(celpkit_batch* b, const uint16_t* const codewords[], const size_t counts[], int16_t* const samples[],
                size_t decoded[], int status[]) {
    // Local arrays, so that the caller's counts stay unchanged and the optional outputs may be
    // null while the totals are still kept.
    size_t laneCounts[celpkit::kBatchLanes];
    size_t done[celpkit::kBatchLanes];
    bool illegal[celpkit::kBatchLanes];
    // A lane without a stream gets count 0 whatever the caller passed, and its entry in counts is
    // not even read.
    for (int l = 0; l < celpkit::kBatchLanes; ++l) laneCounts[l] = b->batch.attached[l] == 1 ? counts[l] : 0;
    celpkit::batchDecode(b->batch, celpkit::batchKernel(), codewords, laneCounts, samples, done, illegal);
    int result = CELPKIT_OK;
    for (int l = 0; l < celpkit::kBatchLanes; ++l) {
        // Also right for a lane that met an illegal codeword: done holds what was decoded before
        // it, and that much belongs to the stream.
        b->vectors[l] += done[l];
        if (decoded != nullptr) decoded[l] = done[l];
        if (status != nullptr) status[l] = illegal[l] ? CELPKIT_ERR_ILLEGAL_CODEWORD : CELPKIT_OK;
        // The return value tells that at least one lane stopped, and status tells which. Such a
        // lane remains attached, so the caller can still detach its stream.
        if (illegal[l]) result = CELPKIT_ERR_ILLEGAL_CODEWORD;
    }
    return result;
}

}  // namespace

extern "C" {

size_t celpkit_batch_size(void) { return sizeof(celpkit_batch); }

// Empties all lanes. Streams that were attached are lost with their counts, so they must be
// detached beforehand if they are to go on.
int celpkit_batch_init(celpkit_batch* batch) {
    if (batch == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    std::memset(static_cast<void*>(batch), 0, sizeof *batch);
    batch->tag = kBatchTag;
    celpkit::batchInit(batch->batch);
    return CELPKIT_OK;
}

celpkit_batch* celpkit_batch_create(void) {
    constexpr size_t kLine = 64;
    // Rounds up to a multiple of 64, because std::aligned_alloc is specified for sizes that are
    // multiples of the alignment. A size of 100 gives 163 / 64 = 2 lines, thus 128 bytes, and a
    // size of 128 stays 128.
    const size_t size = (sizeof(celpkit_batch) + kLine - 1) / kLine * kLine;
    celpkit_batch* batch = static_cast<celpkit_batch*>(std::aligned_alloc(kLine, size));
    if (batch != nullptr) celpkit_batch_init(batch);
    return batch;
}

void celpkit_batch_destroy(celpkit_batch* batch) { std::free(batch); }

// Puts the decoder's state into a free lane. The record itself is const here and may be discarded
// or reused, as the lane has the stream from now on and celpkit_batch_detach writes it back.
int celpkit_batch_attach(celpkit_batch* batch, int lane, const celpkit_decoder* decoder) {
    if (const int status = checkedBatch(batch)) return status;
    if (decoder == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (decoder->tag != kCelpkitDecoderTag) return CELPKIT_ERR_NOT_INITIALIZED;
    // An occupied lane is refused, since attaching would overwrite the stream that is running in
    // it.
    if (!laneInRange(lane) || batch->batch.attached[lane] == 1) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    celpkit::batchAttach(batch->batch, lane, decoder->decoder);
    // The stream's count travels with it, so vectors decoded before, in and after the batch add up
    // in one number.
    batch->vectors[lane] = decoder->vectors;
    return CELPKIT_OK;
}

// Writes the lane's stream into an initialised decoder, which need not be the one it came from.
// The count that this record held before is replaced.
int celpkit_batch_detach(celpkit_batch* batch, int lane, celpkit_decoder* decoder) {
    if (const int status = checkedBatch(batch)) return status;
    if (decoder == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (decoder->tag != kCelpkitDecoderTag) return CELPKIT_ERR_NOT_INITIALIZED;
    if (!laneInRange(lane) || batch->batch.attached[lane] != 1) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    celpkit::batchDetach(batch->batch, lane, decoder->decoder);
    decoder->vectors = batch->vectors[lane];
    // The count now belongs to the decoder again, so the free lane keeps none of it.
    batch->vectors[lane] = 0;
    return CELPKIT_OK;
}

// A bad batch or lane gives 0, the same answer as for a free lane.
int celpkit_batch_attached(const celpkit_batch* batch, int lane) {
    if (checkedBatch(batch) != CELPKIT_OK || !laneInRange(lane)) return 0;
    return batch->batch.attached[lane] == 1 ? 1 : 0;
}

int celpkit_batch_decode(celpkit_batch* batch, const uint16_t* const codewords[], const size_t counts[],
                         int16_t* const samples[], size_t decoded[], int status[]) {
    if (const int s = checkedBatch(batch)) return s;
    if (codewords == nullptr || counts == nullptr || samples == nullptr) return CELPKIT_ERR_NULL_POINTER;
    // Tests all lanes before decoding starts, so a null pointer in the last one cannot leave the
    // first ones half advanced. Lanes that are free or have count 0 may have null pointers.
    for (int l = 0; l < CELPKIT_BATCH_LANES; ++l)
        if (batch->batch.attached[l] == 1 && counts[l] > 0 && (codewords[l] == nullptr || samples[l] == nullptr))
            return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    return decodeLanes(batch, codewords, counts, samples, decoded, status);
}

// Decodes whole streams, each from a freshly initialised decoder, by running them through the
// lanes of one temporary batch. A stream with an illegal codeword ends there while the others
// continue.
int celpkit_decode_streams(size_t stream_count, int postfilter, const uint16_t* const codewords[],
                           const size_t counts[], int16_t* const samples[], size_t decoded[], int status[]) {
    // Checked first because celpkit_decoder_create answers a bad flag with null, which would be
    // reported below as lack of memory.
    if (postfilter != CELPKIT_POSTFILTER_OFF && postfilter != CELPKIT_POSTFILTER_ON) return CELPKIT_ERR_BAD_ARGUMENT;
    if (stream_count == 0) return CELPKIT_OK;
    if (codewords == nullptr || counts == nullptr || samples == nullptr) return CELPKIT_ERR_NULL_POINTER;
    for (size_t i = 0; i < stream_count; ++i)
        if (counts[i] > 0 && (codewords[i] == nullptr || samples[i] == nullptr)) return CELPKIT_ERR_NULL_POINTER;
    celpkit_batch* batch = celpkit_batch_create();
    celpkit_decoder* fresh = celpkit_decoder_create(postfilter);
    // One of the two may have been allocated. Both destroy functions accept null, so no case
    // distinction is needed.
    if (batch == nullptr || fresh == nullptr) {
        celpkit_batch_destroy(batch);
        celpkit_decoder_destroy(fresh);
        return CELPKIT_ERR_OUT_OF_MEMORY;
    }
    celpkit::FloatingPointMode mode;
    // Lanes are filled with the streams in order and refilled as streams end;
    // each call decodes at most kChunk codewords a lane, so that a lane whose
    // stream ends gets the next one soon.
    constexpr size_t kChunk = 4096;
    size_t stream[CELPKIT_BATCH_LANES];  // the stream in each lane
    size_t done[CELPKIT_BATCH_LANES];    // its codewords decoded so far
    size_t next = 0;
    int result = CELPKIT_OK;
    // Empty streams never enter a lane, so these are the final values for them. The others are
    // overwritten when they end.
    for (size_t i = 0; i < stream_count; ++i) {
        if (decoded != nullptr) decoded[i] = 0;
        if (status != nullptr) status[i] = CELPKIT_OK;
    }
    for (;;) {
        bool busy = false;
        for (int l = 0; l < CELPKIT_BATCH_LANES; ++l) {
            // Fills free lanes in stream order and passes over empty streams. With counts 5, 0, 3
            // the first lane gets stream 0, the next free one gets stream 2, and next ends at 3.
            if (batch->batch.attached[l] != 1) {
                while (next < stream_count && counts[next] == 0) ++next;
                if (next < stream_count) {
                    stream[l] = next++;
                    done[l] = 0;
                    celpkit::batchAttach(batch->batch, l, fresh->decoder);
                }
            }
            busy = busy || batch->batch.attached[l] == 1;
        }
        // No lane has a stream after refilling, which means that next has reached the end and all
        // streams are finished.
        if (!busy) break;
        const uint16_t* cw[CELPKIT_BATCH_LANES];
        int16_t* out[CELPKIT_BATCH_LANES];
        size_t n[CELPKIT_BATCH_LANES], got[CELPKIT_BATCH_LANES];
        int laneStatus[CELPKIT_BATCH_LANES];
        for (int l = 0; l < CELPKIT_BATCH_LANES; ++l) {
            cw[l] = nullptr;
            out[l] = nullptr;
            n[l] = 0;
            if (batch->batch.attached[l] != 1) continue;
            const size_t s = stream[l];
            // A stream of 10000 codewords takes passes of 4096, 4096 and 1808. Before the third,
            // done is 8192, which advances the codewords by 8192 and the samples by 8192 *
            // CELPKIT_VECTOR_SIZE.
            const size_t left = counts[s] - done[l];
            n[l] = left < kChunk ? left : kChunk;
            cw[l] = codewords[s] + done[l];
            out[l] = samples[s] + done[l] * CELPKIT_VECTOR_SIZE;
        }
        decodeLanes(batch, cw, n, out, got, laneStatus);
        for (int l = 0; l < CELPKIT_BATCH_LANES; ++l) {
            if (batch->batch.attached[l] != 1) continue;
            const size_t s = stream[l];
            done[l] += got[l];
            const bool stopped = laneStatus[l] != CELPKIT_OK;
            // The lane keeps its stream unless that has stopped at an illegal codeword or is
            // complete.
            if (!stopped && done[l] < counts[s]) continue;
            if (decoded != nullptr) decoded[s] = done[l];
            if (status != nullptr) status[s] = laneStatus[l];
            if (stopped) result = CELPKIT_ERR_ILLEGAL_CODEWORD;
            // Frees the lane for the next pass. The state it gives back is not wanted, but it
            // lands in fresh.
            celpkit::batchDetach(batch->batch, l, fresh->decoder);
            // Needed because the detach has just overwritten fresh with the state of the ended
            // stream. Without it the next stream would start from there and not from the
            // beginning.
            celpkit_decoder_init(fresh, postfilter);
        }
    }
    celpkit_batch_destroy(batch);
    celpkit_decoder_destroy(fresh);
    return result;
}

const char* celpkit_batch_isa(void) { return celpkit::batchIsaName(celpkit::batchKernelIsa()); }

}  // extern "C"

// Encodes whole streams independently of encoder records. The work array serves all streams
// together, so its size depends on kEncoderGroup and not on stream_count.
int celpkit_encode_streams(size_t stream_count, const int16_t* const samples[], const size_t vector_counts[],
                           uint16_t* const codewords[]) {
    if (stream_count == 0) return CELPKIT_OK;
    if (samples == nullptr || vector_counts == nullptr || codewords == nullptr) return CELPKIT_ERR_NULL_POINTER;
    for (size_t i = 0; i < stream_count; ++i)
        if (vector_counts[i] > 0 && (samples[i] == nullptr || codewords[i] == nullptr))
            return CELPKIT_ERR_NULL_POINTER;
    // The nothrow form reports failure as null, so no bad_alloc exception can leave through the C
    // interface.
    celpkit::EncoderStream* work = new (std::nothrow) celpkit::EncoderStream[celpkit::kEncoderGroup];
    // The codewords as the stream records write them (int16_t and uint16_t
    // may stand for each other): one pointer array, allocated once.
    int16_t** out = new (std::nothrow) int16_t*[stream_count];
    // Deleting a null pointer has no effect, so whichever allocation succeeded is released and the
    // other is harmless.
    if (work == nullptr || out == nullptr) {
        delete[] work;
        delete[] out;
        return CELPKIT_ERR_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < stream_count; ++i) out[i] = reinterpret_cast<int16_t*>(codewords[i]);
    {
        // The inner braces end the mode's lifetime as soon as the encoding is done, before the
        // memory is released.
        celpkit::FloatingPointMode mode;
        celpkit::encodeStreams(stream_count, samples, vector_counts, out, work);
    }
    delete[] work;
    delete[] out;
    return CELPKIT_OK;
}
