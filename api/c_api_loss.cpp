// The C interface's section on lost vectors (celpkit/celpkit.h): concealment
// in the decoder record, loss patterns from a text and simulated ones.
#include <cstdlib>
#include <cstring>

#include "celpkit/celpkit.h"
#include "decoder_record.h"
#include "fp_environment.h"
#include "loss_pattern.h"
#include "streams.h"

namespace {
// Another value than the tags visible for the other records, so that a model is not mistaken for
// one of them.
constexpr uint32_t kLossModelTag = 0x43504b4cu;  // "CPKL"
}

// The tag marks storage that celpkit_loss_model_init has completed. It is written there after the
// parameters have been accepted.
struct celpkit_loss_model {
    uint32_t tag;
    celpkit::LossModel model;
};

namespace {

// Null is tested before the tag is read, and CELPKIT_OK is zero, so the result can serve directly
// as the condition of an early return.
int checkedDecoder(const celpkit_decoder* decoder) {
    if (decoder == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (decoder->tag != kCelpkitDecoderTag) return CELPKIT_ERR_NOT_INITIALIZED;
    return CELPKIT_OK;
}

int checkedModel(const celpkit_loss_model* model) {
    if (model == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (model->tag != kLossModelTag) return CELPKIT_ERR_NOT_INITIALIZED;
    return CELPKIT_OK;
}

}  // namespace

extern "C" {

// Produces one vector of samples where no codeword arrived. It works on the same stream state as
// decoding does, so it must be called in the place of the missing vector and in order.
int celpkit_decoder_conceal_vector(celpkit_decoder* decoder, int16_t samples[CELPKIT_VECTOR_SIZE]) {
    if (const int status = checkedDecoder(decoder)) return status;
    if (samples == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    celpkit::concealLostVector(decoder->decoder, samples);
    // A concealed vector counts like a decoded one, so the count keeps matching the position in
    // the signal.
    ++decoder->vectors;
    return CELPKIT_OK;
}

// Takes one flag in lost for each vector. Like celpkit_decoder_decode, it can end early with part
// of the work done, and *decoded then tells how much.
int celpkit_decoder_decode_with_loss(celpkit_decoder* decoder, const uint16_t* codewords, const uint8_t* lost,
                                     size_t count, int16_t* samples, size_t* decoded) {
    if (decoded != nullptr) *decoded = 0;
    if (const int status = checkedDecoder(decoder)) return status;
    if (codewords == nullptr || lost == nullptr || samples == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    size_t done = 0;
    // Any result but Ok is reported as an illegal codeword. done is filled in either way, and the
    // lines below rely on that to keep the count right after an early stop.
    const int status = celpkit::decodeWithLoss(decoder->decoder, codewords, lost, count, samples, done) ==
                               celpkit::DecodeResult::Ok
                           ? CELPKIT_OK
                           : CELPKIT_ERR_ILLEGAL_CODEWORD;
    decoder->vectors += done;
    if (decoded != nullptr) *decoded = done;
    return status;
}

int celpkit_packet_vectors(double packet_ms, size_t* vectors) {
    if (vectors == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    const uint64_t n = celpkit::packetVectors(packet_ms);
    // A zero from packetVectors marks a duration that cannot be used. *vectors is then left as it
    // was, so the caller must look at the return code first.
    if (n == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    *vectors = static_cast<size_t>(n);
    return CELPKIT_OK;
}

int celpkit_loss_pattern_parse(const char* text, size_t length, uint8_t* packets, size_t capacity,
                               size_t* packet_count, size_t* error_offset) {
    // A null text is accepted when its length is 0, so an empty text reaches the parser, which
    // decides about it.
    if ((text == nullptr && length > 0) || packet_count == nullptr) return CELPKIT_ERR_NULL_POINTER;
    size_t count = 0;
    // Starts at the end of the text, so the variable has a defined value even if the parser does
    // not set it.
    size_t bad = length;
    const celpkit::PatternResult result = celpkit::parseLossPattern(text, length, packets, capacity, count, bad);
    if (result != celpkit::PatternResult::Ok) {
        // An offset inside the text is given only for a bad character. For a text of 8 characters
        // with a bad one at index 3 it is 3, and for other failures it is 8. *packet_count is not
        // written in either case.
        if (error_offset != nullptr) *error_offset = result == celpkit::PatternResult::BadCharacter ? bad : length;
        return CELPKIT_ERR_BAD_ARGUMENT;
    }
    *packet_count = count;
    return CELPKIT_OK;
}

int celpkit_loss_pattern_expand(const uint8_t* packets, size_t packet_count, size_t vectors_per_packet,
                                uint64_t first_vector, size_t count, uint8_t* lost) {
    if (packets == nullptr || lost == nullptr) return CELPKIT_ERR_NULL_POINTER;
    // Zero is refused for all three sizes: an empty pattern has no packet to take a flag from, and
    // packets of no vectors would cover nothing.
    if (packet_count == 0 || vectors_per_packet == 0 || count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::expandLossPattern(packets, packet_count, vectors_per_packet, first_vector, count, lost);
    return CELPKIT_OK;
}

size_t celpkit_loss_model_size(void) { return sizeof(celpkit_loss_model); }

// The model is built in a local variable first. If the parameters are refused, the caller's record
// keeps its contents, and a model in use can go on.
int celpkit_loss_model_init(celpkit_loss_model* model, double loss_rate, double mean_burst, uint64_t seed,
                            size_t vectors_per_packet) {
    if (model == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    celpkit::LossModel m;
    if (!celpkit::lossModelInit(m, loss_rate, mean_burst, seed, vectors_per_packet)) return CELPKIT_ERR_BAD_ARGUMENT;
    // Clears before the tag is set, as in the other init functions. The finished model is copied
    // in last, since the memset would erase it.
    std::memset(static_cast<void*>(model), 0, sizeof *model);
    model->tag = kLossModelTag;
    model->model = m;
    return CELPKIT_OK;
}

// Null stands for failed allocation and for refused parameters alike. A caller who needs to tell
// them apart can use celpkit_loss_model_init on storage of its own.
celpkit_loss_model* celpkit_loss_model_create(double loss_rate, double mean_burst, uint64_t seed,
                                              size_t vectors_per_packet) {
    auto* model = static_cast<celpkit_loss_model*>(std::malloc(sizeof(celpkit_loss_model)));
    if (model == nullptr) return nullptr;
    // Init is the one place that judges the parameters, so its result matters here. On refusal the
    // raw memory is released, because the caller gets no pointer to free.
    if (celpkit_loss_model_init(model, loss_rate, mean_burst, seed, vectors_per_packet) != CELPKIT_OK) {
        std::free(model);
        return nullptr;
    }
    return model;
}

void celpkit_loss_model_destroy(celpkit_loss_model* model) { std::free(model); }

// Fills count flags from the model, which is passed without const because its state may move on. A
// count of 0 is refused before the model is touched.
int celpkit_loss_model_fill(celpkit_loss_model* model, size_t count, uint8_t* lost) {
    if (const int status = checkedModel(model)) return status;
    if (lost == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    celpkit::lossModelFill(model->model, count, lost);
    return CELPKIT_OK;
}

}  // extern "C"
