// The C interface (celpkit/celpkit.h) over the library's stream records and
// comparison statistics. Every entry point checks its arguments, computes in
// the library's own floating-point mode (fp_environment.h) and returns one
// of the documented codes.
#include "celpkit/celpkit.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder_record.h"
#include "fp_environment.h"
#include "measures/codeword_comparison.h"
#include "measures/signal_comparison.h"
#include "streams.h"

namespace {

// Each record begins with a tag that init writes, so that storage that was
// never set up is refused instead of being read as a stream.
constexpr uint32_t kDecoderTag = kCelpkitDecoderTag;
// These four values differ from one another, so an encoder record handed over as a scorer is
// refused just as raw storage is. A new record kind needs a value of its own for that to hold.
constexpr uint32_t kEncoderTag = 0x43504b45u;      // "CPKE"
constexpr uint32_t kScorerTag = 0x43504b53u;       // "CPKS"
constexpr uint32_t kSignalTag = 0x43504b43u;       // "CPKC"
constexpr uint32_t kCodewordTag = 0x43504b57u;     // "CPKW"

}  // namespace

// Plain storage that the caller may provide, with its size from celpkit_encoder_size. The vectors
// field starts at zero in init and grows by the number of vectors encoded in each successful call.
struct celpkit_encoder {
    uint32_t tag;
    uint64_t vectors;
    celpkit::EncoderStream encoder;
};

// Here vectors counts what has been scored, while the scorer keeps its own number of vectors that
// counted toward the result. celpkit_scorer_result reports both.
struct celpkit_scorer {
    uint32_t tag;
    uint64_t vectors;
    celpkit::ScorerStream scorer;
};

// Between calls pending stays below kComparisonBlock. The first pending entries of both arrays
// hold samples that have been accepted but are not yet in stats.
struct celpkit_signal_comparison {
    uint32_t tag;
    int32_t pending;  // samples waiting for a whole block
    int16_t pendingReference[celpkit::kComparisonBlock];
    int16_t pendingTest[celpkit::kComparisonBlock];
    celpkit::ComparisonStats stats;
};

struct celpkit_codeword_comparison {
    uint32_t tag;
    celpkit::CodewordCounts comparison;
};

namespace {

// Returns CELPKIT_OK or the reason for refusal, testing for null before it reads the tag. Callers
// write it as the condition of an if, which works because CELPKIT_OK is zero and the error codes
// are not.
template <typename Record>
int checked(const Record* record, uint32_t tag) {
    if (record == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (record->tag != tag) return CELPKIT_ERR_NOT_INITIALIZED;
    return CELPKIT_OK;
}

// Memory from malloc, on which no constructor has run, so the contents are indeterminate until the
// matching init has written them. The destroy functions pair it with std::free, and null on
// failure is passed on for the caller to test.
template <typename Record>
Record* allocateRecord() {
    return static_cast<Record*>(std::malloc(sizeof(Record)));
}

// Translates the library's statistics into the public result. Two special values of globalSnr
// stand for cases without a usable ratio, and they become status codes here.
celpkit_signal_comparison_result signalResult(const celpkit::ComparisonStats& stats) {
    celpkit_signal_comparison_result r{};
    // The comparison is exact on purpose: kZeroReference and kNoError are marker values, not
    // measured ones, so a tolerance could swallow a real figure.
    r.status = stats.globalSnr == celpkit::kZeroReference ? CELPKIT_SIGNALS_ZERO_REFERENCE
               : stats.globalSnr == celpkit::kNoError     ? CELPKIT_SIGNALS_IDENTICAL
                                                          : CELPKIT_SIGNALS_DIFFER;
    r.total_blocks = static_cast<uint64_t>(stats.blockCount);
    r.active_blocks = static_cast<uint64_t>(stats.activeBlocks);
    r.seg_snr = stats.segSnr;
    // Without this test the marker value itself would reach the caller as if it were a measured
    // ratio. For the two special statuses the field reads 0.0, so status has to be looked at
    // first.
    r.global_snr = r.status == CELPKIT_SIGNALS_DIFFER ? stats.globalSnr : 0.0;
    // One minimum for each segment length, with the block it belongs to, copied index by index.
    // The arrays in the public result must therefore have room for kSegmentLengths entries.
    for (int j = 0; j < celpkit::kSegmentLengths; ++j) {
        r.min_snr[j] = stats.minSnr[j];
        r.min_snr_block[j] = static_cast<uint64_t>(stats.minSnrBlock[j]);
    }
    return r;
}

// The single way by which samples enter the statistics, used for blocks straight from the caller
// and for the pending one. Both arrays must hold a whole block, and the caller must have set up
// the floating-point mode already. The two output pointers may be null.
void addSignalBlock(celpkit_signal_comparison* c, const int16_t* reference, const int16_t* test, double* snr,
                    int* active) {
    celpkit::ComparisonBlock block;
    celpkit::setComparisonBlock(block, reference, test);
    const celpkit::BlockFigures figures = celpkit::addComparisonBlock(c->stats, block);
    if (snr != nullptr) *snr = figures.snr;
    if (active != nullptr) *active = figures.active ? 1 : 0;
}

}  // namespace

extern "C" {

const char* celpkit_version(void) { return "2.0.0"; }

// Returns string literals, so the text stays valid for the life of the program and must not be
// freed. A code outside the list gets a text too, never null.
const char* celpkit_strerror(int code) {
    switch (code) {
        case CELPKIT_OK: return "success";
        case CELPKIT_ERR_ILLEGAL_CODEWORD: return "illegal codeword (a value above 1023)";
        case CELPKIT_ERR_NULL_POINTER: return "a required pointer argument is NULL";
        case CELPKIT_ERR_BAD_ARGUMENT: return "an argument is out of its range (a zero count or an unknown flag)";
        case CELPKIT_ERR_NOT_INITIALIZED: return "the record was not set up by its init or create function";
        case CELPKIT_ERR_OUT_OF_MEMORY: return "out of memory";
        default: return "unknown celpkit return code";
    }
}

// ---------------------------------------------------------------------------
// Decoder

size_t celpkit_decoder_size(void) { return sizeof(celpkit_decoder); }

// Both arguments are checked before the first write, so a refused call leaves an existing record
// as it was. A successful call on a record in use restarts it and sets its vector count to zero.
int celpkit_decoder_init(celpkit_decoder* decoder, int postfilter) {
    if (decoder == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (postfilter != CELPKIT_POSTFILTER_OFF && postfilter != CELPKIT_POSTFILTER_ON) return CELPKIT_ERR_BAD_ARGUMENT;
    // A local object that lasts until the function returns, so the work below it runs during its
    // lifetime. It must be declared before the first computation, which is why it follows the
    // checks and precedes everything else.
    celpkit::FloatingPointMode mode;
    // The clearing has to come before the tag is written, or it would wipe the tag and later calls
    // would refuse the record. It also sets vectors to zero.
    std::memset(static_cast<void*>(decoder), 0, sizeof *decoder);
    decoder->tag = kDecoderTag;
    celpkit::decoderInit(decoder->decoder, postfilter == CELPKIT_POSTFILTER_ON ? 1 : 0);
    return CELPKIT_OK;
}

// Null means either a bad flag or a failed allocation. The flag is tested here because the result
// of init is ignored below: with a bad flag init would return early and the caller would get a
// record whose bytes were never set.
celpkit_decoder* celpkit_decoder_create(int postfilter) {
    if (postfilter != CELPKIT_POSTFILTER_OFF && postfilter != CELPKIT_POSTFILTER_ON) return nullptr;
    celpkit_decoder* decoder = allocateRecord<celpkit_decoder>();
    if (decoder != nullptr) celpkit_decoder_init(decoder, postfilter);
    return decoder;
}

// Accepts null, as std::free does. It is meant for records from the create function, since storage
// that the caller supplied to init is not necessarily from malloc.
void celpkit_decoder_destroy(celpkit_decoder* decoder) { std::free(decoder); }

int celpkit_decoder_decode_vector(celpkit_decoder* decoder, int32_t codeword, int16_t samples[CELPKIT_VECTOR_SIZE]) {
    if (const int status = checked(decoder, kDecoderTag)) return status;
    if (samples == nullptr) return CELPKIT_ERR_NULL_POINTER;
    // The wide signed parameter lets negative and too large values be caught before any narrowing.
    // The check stands before the decoder is touched, so an illegal codeword changes neither the
    // stream nor the count.
    if (codeword < 0 || codeword >= CELPKIT_CODEWORD_COUNT) return CELPKIT_ERR_ILLEGAL_CODEWORD;
    celpkit::FloatingPointMode mode;
    celpkit::decodeCodeword(decoder->decoder, codeword, samples);
    ++decoder->vectors;
    return CELPKIT_OK;
}

int celpkit_decoder_decode(celpkit_decoder* decoder, const uint16_t* codewords, size_t count, int16_t* samples,
                           size_t* decoded) {
    // Set before the first check, so that the count is defined on each error return as well,
    // including the one for a null decoder.
    if (decoded != nullptr) *decoded = 0;
    if (const int status = checked(decoder, kDecoderTag)) return status;
    if (codewords == nullptr || samples == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    // Stopping early is not an error of the whole call. With count 10 and done 4, the vectors
    // count grows by 4, *decoded becomes 4 and the return is CELPKIT_ERR_ILLEGAL_CODEWORD. The
    // four vectors stay decoded, so a caller who goes on must not pass them again.
    const size_t done = celpkit::decodeLegalCodewords(decoder->decoder, codewords, count, samples);
    const int status = done == count ? CELPKIT_OK : CELPKIT_ERR_ILLEGAL_CODEWORD;
    decoder->vectors += done;
    if (decoded != nullptr) *decoded = done;
    return status;
}

// Gives 0 for a null or uninitialised record too, so a zero does not prove that the record is a
// valid one at its start.
uint64_t celpkit_decoder_vectors(const celpkit_decoder* decoder) {
    return checked(decoder, kDecoderTag) == CELPKIT_OK ? decoder->vectors : 0;
}

// ---------------------------------------------------------------------------
// Encoder

size_t celpkit_encoder_size(void) { return sizeof(celpkit_encoder); }

// Follows the same order as celpkit_decoder_init: check, clear, tag, then the stream's own setup,
// which must come last so that the clearing cannot undo it.
int celpkit_encoder_init(celpkit_encoder* encoder) {
    if (encoder == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    std::memset(static_cast<void*>(encoder), 0, sizeof *encoder);
    encoder->tag = kEncoderTag;
    celpkit::encoderInit(encoder->encoder);
    return CELPKIT_OK;
}

celpkit_encoder* celpkit_encoder_create(void) {
    celpkit_encoder* encoder = allocateRecord<celpkit_encoder>();
    // The result of init can be ignored, because its one error is a null pointer and that has just
    // been excluded.
    if (encoder != nullptr) celpkit_encoder_init(encoder);
    return encoder;
}

void celpkit_encoder_destroy(celpkit_encoder* encoder) { std::free(encoder); }

int celpkit_encoder_encode_vector(celpkit_encoder* encoder, const int16_t samples[CELPKIT_VECTOR_SIZE],
                                  uint16_t* codeword) {
    if (const int status = checked(encoder, kEncoderTag)) return status;
    if (samples == nullptr || codeword == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    // The encoder writes its own Codeword type, which is then narrowed to the 16 bits of the
    // interface. Legal codewords reach no higher than 1023, so nothing is lost.
    celpkit::Codeword chosen;
    celpkit::encodeSamples(encoder->encoder, samples, chosen);
    *codeword = static_cast<uint16_t>(chosen);
    ++encoder->vectors;
    return CELPKIT_OK;
}

int celpkit_encoder_encode(celpkit_encoder* encoder, const int16_t* samples, size_t vector_count,
                           uint16_t* codewords) {
    if (const int status = checked(encoder, kEncoderTag)) return status;
    if (samples == nullptr || codewords == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (vector_count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    // The cast is allowed because the signed and unsigned forms of one integer type may alias each
    // other. Codewords are at most 1023, so the bit patterns read the same in both types.
    celpkit::encodeVectors(encoder->encoder, samples, vector_count, reinterpret_cast<int16_t*>(codewords));
    // The full count is added, unlike in celpkit_decoder_decode: encoding has no illegal input at
    // which it could stop, so no partial result is reported.
    encoder->vectors += vector_count;
    return CELPKIT_OK;
}

uint64_t celpkit_encoder_vectors(const celpkit_encoder* encoder) {
    return checked(encoder, kEncoderTag) == CELPKIT_OK ? encoder->vectors : 0;
}

// ---------------------------------------------------------------------------
// Scorer

size_t celpkit_scorer_size(void) { return sizeof(celpkit_scorer); }

// Starts a new rating. Called on a scorer in use, it drops the sums gathered so far along with the
// vector count.
int celpkit_scorer_init(celpkit_scorer* scorer) {
    if (scorer == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    std::memset(static_cast<void*>(scorer), 0, sizeof *scorer);
    scorer->tag = kScorerTag;
    celpkit::scorerInit(scorer->scorer);
    return CELPKIT_OK;
}

celpkit_scorer* celpkit_scorer_create(void) {
    celpkit_scorer* scorer = allocateRecord<celpkit_scorer>();
    if (scorer != nullptr) celpkit_scorer_init(scorer);
    return scorer;
}

void celpkit_scorer_destroy(celpkit_scorer* scorer) { std::free(scorer); }

// The score may be null when just the running result is wanted. The samples and the codeword are
// checked first, so a refused call adds nothing to the totals.
int celpkit_scorer_score_vector(celpkit_scorer* scorer, const int16_t samples[CELPKIT_VECTOR_SIZE], int32_t codeword,
                                celpkit_vector_score* score) {
    if (const int status = checked(scorer, kScorerTag)) return status;
    if (samples == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (codeword < 0 || codeword >= CELPKIT_CODEWORD_COUNT) return CELPKIT_ERR_ILLEGAL_CODEWORD;
    celpkit::FloatingPointMode mode;
    celpkit::VectorScore figures;
    // When score is null, the scorer is given null as well and figures stays unset. That is why it
    // is read below under the same condition.
    celpkit::scoreVector(scorer->scorer, samples, codeword, score != nullptr ? &figures : nullptr);
    if (score != nullptr)
        *score = celpkit_vector_score{figures.level, figures.error, figures.snrDb, figures.counted ? 1 : 0};
    ++scorer->vectors;
    return CELPKIT_OK;
}

// Works through the legal codewords from the front and stops at an illegal one. What was scored
// before it remains in the totals, and *scored tells how far the call came.
int celpkit_scorer_score(celpkit_scorer* scorer, const int16_t* samples, const uint16_t* codewords, size_t count,
                         size_t* scored) {
    if (scored != nullptr) *scored = 0;
    if (const int status = checked(scorer, kScorerTag)) return status;
    if (samples == nullptr || codewords == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    const size_t done = celpkit::scoreLegalVectors(scorer->scorer, samples, codewords, count);
    const int status = done == count ? CELPKIT_OK : CELPKIT_ERR_ILLEGAL_CODEWORD;
    // Only the vectors really scored are added, so this count stays in step with the stream after
    // a partial call.
    scorer->vectors += done;
    if (scored != nullptr) *scored = done;
    return status;
}

// Takes the record as const, so the result can be read in the middle of a stream and scoring
// continued afterwards.
int celpkit_scorer_result(const celpkit_scorer* scorer, celpkit_wsnr_result* result) {
    if (const int status = checked(scorer, kScorerTag)) return status;
    if (result == nullptr) return CELPKIT_ERR_NULL_POINTER;
    celpkit::FloatingPointMode mode;
    uint64_t counted;
    float wsnr;
    celpkit::scorerResult(scorer->scorer, counted, wsnr);
    *result = celpkit_wsnr_result{counted, scorer->vectors, wsnr};
    return CELPKIT_OK;
}

// ---------------------------------------------------------------------------
// Signal comparison

size_t celpkit_signal_comparison_size(void) { return sizeof(celpkit_signal_comparison); }

int celpkit_signal_comparison_init(celpkit_signal_comparison* comparison) {
    if (comparison == nullptr) return CELPKIT_ERR_NULL_POINTER;
    std::memset(static_cast<void*>(comparison), 0, sizeof *comparison);
    comparison->tag = kSignalTag;
    // Replaces the zeroed bytes by the type's own starting values, which need not be all zero. The
    // memset still matters for pending, which must begin at 0.
    comparison->stats = celpkit::ComparisonStats{};
    return CELPKIT_OK;
}

celpkit_signal_comparison* celpkit_signal_comparison_create(void) {
    celpkit_signal_comparison* comparison = allocateRecord<celpkit_signal_comparison>();
    if (comparison != nullptr) celpkit_signal_comparison_init(comparison);
    return comparison;
}

void celpkit_signal_comparison_destroy(celpkit_signal_comparison* comparison) { std::free(comparison); }

// Adds exactly one block and can report that block's own figures, which
// celpkit_signal_comparison_add does not. The two can be mixed as long as no samples are pending.
int celpkit_signal_comparison_add_block(celpkit_signal_comparison* comparison,
                                        const int16_t reference[CELPKIT_BLOCK_SIZE],
                                        const int16_t test[CELPKIT_BLOCK_SIZE], double* block_snr,
                                        int* block_active) {
    if (const int status = checked(comparison, kSignalTag)) return status;
    if (reference == nullptr || test == nullptr) return CELPKIT_ERR_NULL_POINTER;
    // A block added now would overtake the samples that celpkit_signal_comparison_add has stored,
    // and the block boundaries would no longer follow the signal. The caller first has to complete
    // the pending block.
    if (comparison->pending != 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    addSignalBlock(comparison, reference, test, block_snr, block_active);
    return CELPKIT_OK;
}

// Accepts pieces of arbitrary length and cuts them into blocks across calls. Were a block 100
// samples, then with 30 pending and count 250 the first loop takes 70 and completes a block, the
// second takes 100 from the caller's arrays, and the last stores the remaining 80.
int celpkit_signal_comparison_add(celpkit_signal_comparison* comparison, const int16_t* reference,
                                  const int16_t* test, size_t count) {
    if (const int status = checked(comparison, kSignalTag)) return status;
    if (reference == nullptr || test == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    celpkit::FloatingPointMode mode;
    constexpr size_t block = celpkit::kComparisonBlock;
    size_t k = 0;
    // First fill the block that waits from the last call.
    if (comparison->pending != 0) {
        while (k < count && static_cast<size_t>(comparison->pending) < block) {
            comparison->pendingReference[comparison->pending] = reference[k];
            comparison->pendingTest[comparison->pending] = test[k];
            ++comparison->pending;
            ++k;
        }
        // The input ran out before the block was full. Its samples are all stored, so this is
        // success and the next call goes on filling.
        if (static_cast<size_t>(comparison->pending) < block) return CELPKIT_OK;
        addSignalBlock(comparison, comparison->pendingReference, comparison->pendingTest, nullptr, nullptr);
        // Must be reset before the last loop below, which uses pending as its write index and
        // relies on starting from 0.
        comparison->pending = 0;
    }
    // Whole blocks are read directly from the caller's arrays. The test k + block <= count keeps
    // the last read inside them.
    for (; k + block <= count; k += block) addSignalBlock(comparison, reference + k, test + k, nullptr, nullptr);
    // Fewer than block samples are left and pending is 0 here, so the arrays cannot overflow and
    // pending stays below a whole block.
    for (; k < count; ++k) {
        comparison->pendingReference[comparison->pending] = reference[k];
        comparison->pendingTest[comparison->pending] = test[k];
        ++comparison->pending;
    }
    return CELPKIT_OK;
}

// Covers whole blocks only: samples still pending are neither included nor flushed, and they stay
// waiting for the next call. No floating-point mode is set because signalResult just compares and
// copies.
int celpkit_signal_comparison_result_get(const celpkit_signal_comparison* comparison,
                                         celpkit_signal_comparison_result* result) {
    if (const int status = checked(comparison, kSignalTag)) return status;
    if (result == nullptr) return CELPKIT_ERR_NULL_POINTER;
    *result = signalResult(comparison->stats);
    return CELPKIT_OK;
}

// ---------------------------------------------------------------------------
// Codeword comparison

size_t celpkit_codeword_comparison_size(void) { return sizeof(celpkit_codeword_comparison); }

int celpkit_codeword_comparison_init(celpkit_codeword_comparison* comparison) {
    if (comparison == nullptr) return CELPKIT_ERR_NULL_POINTER;
    std::memset(static_cast<void*>(comparison), 0, sizeof *comparison);
    comparison->tag = kCodewordTag;
    // As with the signal comparison, the starting values come from the type itself and not from
    // the zeroed bytes.
    comparison->comparison = celpkit::CodewordCounts{};
    return CELPKIT_OK;
}

celpkit_codeword_comparison* celpkit_codeword_comparison_create(void) {
    celpkit_codeword_comparison* comparison = allocateRecord<celpkit_codeword_comparison>();
    if (comparison != nullptr) celpkit_codeword_comparison_init(comparison);
    return comparison;
}

void celpkit_codeword_comparison_destroy(celpkit_codeword_comparison* comparison) { std::free(comparison); }

// Takes the values as they are, without a test for legal codewords, since they are compared here
// and not decoded.
int celpkit_codeword_comparison_add_one(celpkit_codeword_comparison* comparison, uint16_t reference, uint16_t test) {
    if (const int status = checked(comparison, kCodewordTag)) return status;
    celpkit::compareCodewordPair(comparison->comparison, reference, test);
    return CELPKIT_OK;
}

int celpkit_codeword_comparison_add(celpkit_codeword_comparison* comparison, const uint16_t* reference,
                                    const uint16_t* test, size_t count) {
    if (const int status = checked(comparison, kCodewordTag)) return status;
    if (reference == nullptr || test == nullptr) return CELPKIT_ERR_NULL_POINTER;
    if (count == 0) return CELPKIT_ERR_BAD_ARGUMENT;
    // The same step as in celpkit_codeword_comparison_add_one, so one call with count pairs leaves
    // the same counts as that many single calls. Totals carry on from earlier calls until the next
    // init.
    for (size_t k = 0; k < count; ++k) celpkit::compareCodewordPair(comparison->comparison, reference[k], test[k]);
    return CELPKIT_OK;
}

int celpkit_codeword_comparison_result_get(const celpkit_codeword_comparison* comparison,
                                           celpkit_codeword_comparison_result* result) {
    if (const int status = checked(comparison, kCodewordTag)) return status;
    if (result == nullptr) return CELPKIT_ERR_NULL_POINTER;
    const celpkit::CodewordCounts& c = comparison->comparison;
    *result = celpkit_codeword_comparison_result{static_cast<uint64_t>(c.compared), static_cast<uint64_t>(c.different),
                                                 static_cast<uint64_t>(c.firstDifference)};
    return CELPKIT_OK;
}

}  // extern "C"
