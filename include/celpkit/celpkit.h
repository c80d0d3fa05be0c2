/*
 * celpkit: the C interface of the low-delay CELP speech codec library.
 *
 * The codec codes 8000 samples per second in vectors of five samples, one
 * 10-bit codeword (0..1023) per vector: 16 kbit/s. Its predictors adapt
 * backward from the signal the decoder has itself produced, so a stream is
 * decoded correctly only from its first codeword on, in order.
 *
 * Units and conventions (every function below keeps to them):
 *   - A sample is a 16-bit value in file units, exactly as the signal files
 *     store it (int16_t, full scale -32768..32767, 8000 samples a second).
 *   - A codeword is a value 0..1023. Arrays of codewords are uint16_t, one
 *     codeword per element, as the codeword files store them; any value
 *     above 1023 is an illegal codeword.
 *   - A vector is CELPKIT_VECTOR_SIZE = 5 consecutive samples and is coded
 *     into one codeword; counts of vectors and codewords are the same number.
 *   - The results are bit for bit those of the programs cwencode, cwdecode,
 *     wsnrmeter, sigcompare and cwcompare on the same data, on every build.
 *
 * State records. Every stream lives in one record that the caller owns: a
 * decoder, an encoder, a scorer, or one of the two comparisons. Nothing is
 * shared between records and nothing is allocated after a record exists,
 * so any number of streams can run at once, each record on its own thread
 * (one record must not be used by two threads at the same time). A record
 * is opaque; it can be had in two ways:
 *   - celpkit_X_size() bytes of storage that the caller provides (aligned
 *     for a double: 8 bytes; what malloc returns is), set up with
 *     celpkit_X_init(). The record holds no pointers, so it may be copied
 *     with memcpy (to checkpoint a stream or to move it) and stored.
 *   - celpkit_X_create(), which allocates and initialises one, and
 *     celpkit_X_destroy(), which frees it.
 * Storage that was not set up by celpkit_X_init() (or _create) is refused
 * with CELPKIT_ERR_NOT_INITIALIZED where the library can tell.
 *
 * Return codes. Functions that can fail return an int: CELPKIT_OK (0) or one
 * of the negative CELPKIT_ERR_ codes below; celpkit_strerror() gives a
 * one-line English text for each. A call that fails with a bad argument
 * changes nothing.
 *
 * Floating point. The library's arithmetic is defined bit for bit. It does
 * its work in the floating-point mode it needs (round to nearest, no
 * flush-to-zero, no denormals-are-zero) whatever mode the calling thread is
 * in, and gives the thread its own mode back before it returns, so a host
 * built with -ffast-math gets the same results as any other.
 */
#ifndef CELPKIT_CELPKIT_H
#define CELPKIT_CELPKIT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(CELPKIT_STATIC)
#  if defined(CELPKIT_BUILDING_LIBRARY)
#    define CELPKIT_API __declspec(dllexport)
#  else
#    define CELPKIT_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define CELPKIT_API __attribute__((visibility("default")))
#else
#  define CELPKIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Version and constants                                                    */

#define CELPKIT_VERSION_MAJOR 2
#define CELPKIT_VERSION_MINOR 0
#define CELPKIT_VERSION_PATCH 0

/* "2.0.0": the version of the library actually loaded. */
CELPKIT_API const char* celpkit_version(void);

#define CELPKIT_SAMPLE_RATE 8000     /* samples per second */
#define CELPKIT_VECTOR_SIZE 5        /* samples per vector and codeword */
#define CELPKIT_CODEWORD_COUNT 1024  /* codewords are 0 .. CELPKIT_CODEWORD_COUNT - 1 */
#define CELPKIT_CODEWORD_BITS 10
/* The programs' files move in blocks of this many 16-bit values; only whole
 * blocks count. The comparisons below work on blocks of this many samples. */
#define CELPKIT_BLOCK_SIZE 256

/* ------------------------------------------------------------------------ */
/* Return codes                                                             */

#define CELPKIT_OK 0
/* A codeword above 1023: the stream stops there (the programs print
 * "Illegal codeword encountered"). Calls over many codewords report its
 * position (the number of codewords handled before it). */
#define CELPKIT_ERR_ILLEGAL_CODEWORD (-1)
/* A pointer argument that must not be NULL is NULL. */
#define CELPKIT_ERR_NULL_POINTER (-2)
/* An argument out of its range: a zero count, an unknown flag value. */
#define CELPKIT_ERR_BAD_ARGUMENT (-3)
/* Storage that was not set up by celpkit_X_init() or celpkit_X_create(). */
#define CELPKIT_ERR_NOT_INITIALIZED (-4)
/* celpkit_X_create() could not allocate its record. */
#define CELPKIT_ERR_OUT_OF_MEMORY (-5)

/* A one-line text for a return code ("illegal codeword (above 1023)" ...);
 * never NULL, also for codes it does not know. */
CELPKIT_API const char* celpkit_strerror(int code);

/* ------------------------------------------------------------------------ */
/* Decoder: codewords -> samples                                            */

/* Values of the `postfilter` flag. The adaptive postfilter (pitch and
 * formant) makes coded speech sound cleaner at the cost of waveform SNR. */
#define CELPKIT_POSTFILTER_OFF 0
#define CELPKIT_POSTFILTER_ON 1

typedef struct celpkit_decoder celpkit_decoder;

CELPKIT_API size_t celpkit_decoder_size(void);
/* Starts a stream in `decoder` (celpkit_decoder_size() bytes). postfilter is
 * CELPKIT_POSTFILTER_OFF or CELPKIT_POSTFILTER_ON; other values give
 * CELPKIT_ERR_BAD_ARGUMENT. */
CELPKIT_API int celpkit_decoder_init(celpkit_decoder* decoder, int postfilter);
/* An allocated, initialised decoder, or NULL (no memory, or a bad flag). */
CELPKIT_API celpkit_decoder* celpkit_decoder_create(int postfilter);
CELPKIT_API void celpkit_decoder_destroy(celpkit_decoder* decoder); /* NULL is ignored */

/* Decodes one codeword into CELPKIT_VECTOR_SIZE samples and advances the
 * stream by one vector. An illegal codeword (outside 0..1023) changes
 * neither the decoder nor `samples` and gives CELPKIT_ERR_ILLEGAL_CODEWORD. */
CELPKIT_API int celpkit_decoder_decode_vector(celpkit_decoder* decoder, int32_t codeword,
                                              int16_t samples[CELPKIT_VECTOR_SIZE]);

/* Decodes `count` codewords (count > 0) into 5 * count samples, in order.
 * It stops at the first illegal codeword and returns
 * CELPKIT_ERR_ILLEGAL_CODEWORD; *decoded (if `decoded` is not NULL) is the
 * number of codewords decoded before it, which is also the position of the
 * illegal one (counted from 0). Otherwise *decoded = count and CELPKIT_OK. */
CELPKIT_API int celpkit_decoder_decode(celpkit_decoder* decoder, const uint16_t* codewords, size_t count,
                                       int16_t* samples, size_t* decoded);

/* The number of vectors this stream has decoded since it started. */
CELPKIT_API uint64_t celpkit_decoder_vectors(const celpkit_decoder* decoder);

/* ------------------------------------------------------------------------ */
/* Batch decoding: many streams side by side on one core                    */

/* A batch decodes up to CELPKIT_BATCH_LANES independent streams at once, one
 * stream per lane of the processor's vector registers: AVX-512 or AVX2 where
 * the processor has it (chosen at the first call), plain code elsewhere.
 * Every lane does exactly the operations of a decoder on its own, in the
 * same order, so each stream's samples and state are bit for bit those of
 * decoding it alone with celpkit_decoder_decode, whatever the other lanes
 * hold, and on every processor.
 *
 * A stream enters a lane with celpkit_batch_attach, which copies a decoder
 * (a fresh one or one in mid-stream, with or without the postfilter), and
 * leaves it with celpkit_batch_detach, which copies it back into a decoder
 * record; from there it can go on alone or in another batch. Streams of any
 * lengths and at any point of their run can share a batch. The record is
 * large (celpkit_batch_size(), some 580 KB) and holds no pointers; it is
 * used by one thread at a time, and nothing is allocated while it decodes.
 * Storage for celpkit_batch_init is best aligned to 64 bytes (as
 * celpkit_batch_create aligns it; aligned_alloc(64, ...)): any alignment
 * for a double gives the same samples, a 64-byte one about a tenth faster. */
#define CELPKIT_BATCH_LANES 16

typedef struct celpkit_batch celpkit_batch;

CELPKIT_API size_t celpkit_batch_size(void);
/* Sets up a batch with every lane empty. */
CELPKIT_API int celpkit_batch_init(celpkit_batch* batch);
CELPKIT_API celpkit_batch* celpkit_batch_create(void);
CELPKIT_API void celpkit_batch_destroy(celpkit_batch* batch); /* NULL is ignored */

/* Copies the stream of `decoder` into the empty lane `lane` (0 ..
 * CELPKIT_BATCH_LANES - 1). The decoder record is neither changed nor
 * referred to afterwards. CELPKIT_ERR_BAD_ARGUMENT for a lane out of range
 * or one that holds a stream already. */
CELPKIT_API int celpkit_batch_attach(celpkit_batch* batch, int lane, const celpkit_decoder* decoder);
/* Copies the stream of lane `lane` into `decoder` (a record set up by
 * celpkit_decoder_init or _create; its previous stream is replaced, postfilter
 * flag and vector count included) and empties the lane.
 * CELPKIT_ERR_BAD_ARGUMENT for a lane out of range or an empty one. */
CELPKIT_API int celpkit_batch_detach(celpkit_batch* batch, int lane, celpkit_decoder* decoder);
/* 1 if lane `lane` holds a stream, else 0 (also for bad arguments). */
CELPKIT_API int celpkit_batch_attached(const celpkit_batch* batch, int lane);

/* Decodes, for every lane l that holds a stream, counts[l] codewords from
 * codewords[l] into 5 * counts[l] samples at samples[l], all lanes in
 * lockstep. Each array has CELPKIT_BATCH_LANES entries; counts may differ
 * from lane to lane, and a lane that is empty or has counts[l] = 0 is left
 * alone (its pointers may be NULL). A lane stops at its first illegal
 * codeword exactly as celpkit_decoder_decode does: its stream stays in the
 * lane as it was before that codeword, decoded[l] is the codeword's position
 * and status[l] is CELPKIT_ERR_ILLEGAL_CODEWORD; the other lanes go on.
 * Otherwise decoded[l] = counts[l] and status[l] = CELPKIT_OK (both 0 /
 * CELPKIT_OK for lanes left alone). `decoded` and `status` may be NULL.
 * Returns CELPKIT_OK, CELPKIT_ERR_ILLEGAL_CODEWORD when a lane stopped at one,
 * or an argument error (a NULL pointer for a lane that decodes), in which
 * case nothing is decoded. */
CELPKIT_API int celpkit_batch_decode(celpkit_batch* batch, const uint16_t* const codewords[], const size_t counts[],
                                     int16_t* const samples[], size_t decoded[], int status[]);

/* Decodes `stream_count` whole streams, each from its start, in batches:
 * stream i has counts[i] codewords at codewords[i] and gets 5 * counts[i]
 * samples at samples[i] (a stream with counts[i] = 0 is skipped), all with
 * the given postfilter flag. decoded[i] and status[i] (either may be NULL)
 * as for celpkit_batch_decode: a stream stops at its first illegal codeword,
 * the others go on. The samples are bit for bit those of
 * celpkit_decoder_decode on each stream. Its working storage (one batch) is
 * allocated once per call: CELPKIT_ERR_OUT_OF_MEMORY if that fails. */
CELPKIT_API int celpkit_decode_streams(size_t stream_count, int postfilter, const uint16_t* const codewords[],
                                       const size_t counts[], int16_t* const samples[], size_t decoded[],
                                       int status[]);

/* The instruction set the batches run on: "AVX-512", "AVX2" or "plain". */
CELPKIT_API const char* celpkit_batch_isa(void);

/* ------------------------------------------------------------------------ */
/* Encoder: samples -> codewords                                            */

typedef struct celpkit_encoder celpkit_encoder;

CELPKIT_API size_t celpkit_encoder_size(void);
CELPKIT_API int celpkit_encoder_init(celpkit_encoder* encoder);
CELPKIT_API celpkit_encoder* celpkit_encoder_create(void);
CELPKIT_API void celpkit_encoder_destroy(celpkit_encoder* encoder);

/* Encodes one vector of CELPKIT_VECTOR_SIZE samples into its codeword (the
 * codeword the exhaustive analysis-by-synthesis search chooses) and advances
 * the stream. */
CELPKIT_API int celpkit_encoder_encode_vector(celpkit_encoder* encoder, const int16_t samples[CELPKIT_VECTOR_SIZE],
                                              uint16_t* codeword);

/* Encodes `vector_count` vectors (vector_count > 0; 5 * vector_count samples)
 * into as many codewords, in order. Samples after the last whole vector are
 * the caller's to keep for the next call. */
CELPKIT_API int celpkit_encoder_encode(celpkit_encoder* encoder, const int16_t* samples, size_t vector_count,
                                       uint16_t* codewords);

CELPKIT_API uint64_t celpkit_encoder_vectors(const celpkit_encoder* encoder);

/* Encodes `stream_count` whole streams, each from its start: stream i has
 * vector_counts[i] vectors (5 * vector_counts[i] samples) at samples[i] and
 * gets as many codewords at codewords[i] (a stream with vector_counts[i] = 0
 * is skipped; its pointers may be NULL). The codewords are those of
 * celpkit_encoder_encode on a fresh encoder for each stream; several streams
 * are coded side by side on the calling thread, which gives more vectors a
 * second in total than coding them one after another. Its working storage is
 * allocated once per call: CELPKIT_ERR_OUT_OF_MEMORY if that fails. Returns
 * CELPKIT_OK, or CELPKIT_ERR_NULL_POINTER (nothing encoded) when an array or a
 * stream's pointer that is needed is NULL. */
CELPKIT_API int celpkit_encode_streams(size_t stream_count, const int16_t* const samples[],
                                       const size_t vector_counts[], uint16_t* const codewords[]);

/* ------------------------------------------------------------------------ */
/* Scorer: the WSNR of a codeword stream against the signal it was made from */

typedef struct celpkit_scorer celpkit_scorer;

/* What one vector contributed. level and error are RMS values in codec
 * scale (a sample divided by 8); the vector counts towards the WSNR when
 * level > CELPKIT_WSNR_THRESHOLD, and then adds snr_db = 20 log10(level /
 * error), with error floored at 0.01. */
#define CELPKIT_WSNR_THRESHOLD 10.0
typedef struct celpkit_vector_score {
    double level;   /* RMS of the input vector */
    double error;   /* RMS of the weighted error, floored at 0.01 */
    double snr_db;  /* 20 log10(level / error); meaningful when counted */
    int counted;    /* 1 when level > CELPKIT_WSNR_THRESHOLD, else 0 */
} celpkit_vector_score;

/* The WSNR so far: the number of counted vectors and their mean SNR in dB
 * rounded to single precision (0 when none counted), as wsnrmeter prints. */
typedef struct celpkit_wsnr_result {
    uint64_t counted;   /* vectors above the threshold */
    uint64_t vectors;   /* vectors scored */
    float wsnr_db;
} celpkit_wsnr_result;

CELPKIT_API size_t celpkit_scorer_size(void);
CELPKIT_API int celpkit_scorer_init(celpkit_scorer* scorer);
CELPKIT_API celpkit_scorer* celpkit_scorer_create(void);
CELPKIT_API void celpkit_scorer_destroy(celpkit_scorer* scorer);

/* Scores one vector: its five samples and the codeword it was coded with,
 * and advances the stream by the vector whether or not it counts. `score`
 * may be NULL. An illegal codeword changes nothing and gives
 * CELPKIT_ERR_ILLEGAL_CODEWORD. */
CELPKIT_API int celpkit_scorer_score_vector(celpkit_scorer* scorer, const int16_t samples[CELPKIT_VECTOR_SIZE],
                                            int32_t codeword, celpkit_vector_score* score);

/* Scores `count` vectors (count > 0): 5 * count samples and count codewords.
 * Stops at an illegal codeword like celpkit_decoder_decode; *scored (may be
 * NULL) is the number of vectors scored. */
CELPKIT_API int celpkit_scorer_score(celpkit_scorer* scorer, const int16_t* samples, const uint16_t* codewords,
                                     size_t count, size_t* scored);

CELPKIT_API int celpkit_scorer_result(const celpkit_scorer* scorer, celpkit_wsnr_result* result);

/* Rates `stream_count` whole streams, each from its start, up to
 * CELPKIT_BATCH_LANES of them side by side on one core, one stream per lane
 * of the processor's vector registers (as the batch decoder runs them; see
 * celpkit_batch_isa): stream i has counts[i] vectors, 5 * counts[i] samples
 * at samples[i] and counts[i] codewords at codewords[i] (a stream with
 * counts[i] = 0 is skipped and gets an all-zero result). results[i] receives
 * exactly what celpkit_scorer_result gives after celpkit_scorer_score on the
 * stream alone, bit for bit, and mean_db[i] (mean_db may be NULL) the same
 * mean before its rounding to single precision (0 when none counted). A
 * stream stops at its first illegal codeword as
 * celpkit_scorer_score does (its result covers the vectors before it), the
 * others go on: scored[i] is the number of vectors scored and status[i]
 * CELPKIT_OK or CELPKIT_ERR_ILLEGAL_CODEWORD (either array may be NULL).
 * Returns CELPKIT_OK, CELPKIT_ERR_ILLEGAL_CODEWORD when a stream stopped at
 * one, or an argument error (a NULL pointer where values are needed), in
 * which case nothing is scored. Its working storage (about 350 KB) is
 * allocated once per call: CELPKIT_ERR_OUT_OF_MEMORY if that fails. */
CELPKIT_API int celpkit_score_streams(size_t stream_count, const int16_t* const samples[],
                                      const uint16_t* const codewords[], const size_t counts[],
                                      celpkit_wsnr_result results[], double mean_db[], size_t scored[],
                                      int status[]);

/* ------------------------------------------------------------------------ */
/* Signal comparison: SNR figures of a test signal against a reference      */

/* The figures are formed over blocks of CELPKIT_BLOCK_SIZE samples; samples
 * that do not fill a block are kept in the record until they do, and never
 * count otherwise (as in sigcompare). A block is active when its reference
 * power is above 10000 (an RMS of 100). */
#define CELPKIT_SEGMENT_LENGTHS 7   /* segment lengths 256, 128, ..., 4 */

/* Values of celpkit_signal_comparison_result.status. */
#define CELPKIT_SIGNALS_DIFFER 0     /* the figures below are set */
#define CELPKIT_SIGNALS_IDENTICAL 1  /* no error at all ("Files are identical") */
#define CELPKIT_SIGNALS_ZERO_REFERENCE 2 /* the reference is silent ("Zero input signal") */

typedef struct celpkit_signal_comparison_result {
    int status;
    uint64_t total_blocks;   /* whole blocks compared */
    uint64_t active_blocks;  /* of them, blocks loud enough to count */
    double seg_snr;          /* SEG256: mean SNR of the active blocks, dB (0 when none) */
    double global_snr;       /* GLOB: SNR over all blocks, dB (status DIFFER only) */
    /* MIN256 .. MIN4: the worst SNR of an active segment of 256 >> j samples
     * (200 when none), and the block it is in (counted from 1; 0 if none). */
    double min_snr[CELPKIT_SEGMENT_LENGTHS];
    uint64_t min_snr_block[CELPKIT_SEGMENT_LENGTHS];
} celpkit_signal_comparison_result;

typedef struct celpkit_signal_comparison celpkit_signal_comparison;

CELPKIT_API size_t celpkit_signal_comparison_size(void);
CELPKIT_API int celpkit_signal_comparison_init(celpkit_signal_comparison* comparison);
CELPKIT_API celpkit_signal_comparison* celpkit_signal_comparison_create(void);
CELPKIT_API void celpkit_signal_comparison_destroy(celpkit_signal_comparison* comparison);

/* Adds one block of CELPKIT_BLOCK_SIZE reference and test samples. When
 * `block_snr` is not NULL it receives the block's SNR in dB (200 for no
 * error; the value counts in SEG256 only when the block is active) and
 * `*block_active` (may be NULL) 1 or 0. Fails with CELPKIT_ERR_BAD_ARGUMENT
 * while samples added by celpkit_signal_comparison_add wait for a block. */
CELPKIT_API int celpkit_signal_comparison_add_block(celpkit_signal_comparison* comparison,
                                                    const int16_t reference[CELPKIT_BLOCK_SIZE],
                                                    const int16_t test[CELPKIT_BLOCK_SIZE], double* block_snr,
                                                    int* block_active);
/* Adds `count` (> 0) samples of each signal; every block they complete
 * counts, the rest waits in the record for the next call. */
CELPKIT_API int celpkit_signal_comparison_add(celpkit_signal_comparison* comparison, const int16_t* reference,
                                              const int16_t* test, size_t count);
CELPKIT_API int celpkit_signal_comparison_result_get(const celpkit_signal_comparison* comparison,
                                                     celpkit_signal_comparison_result* result);

/* ------------------------------------------------------------------------ */
/* Codeword comparison                                                      */

typedef struct celpkit_codeword_comparison_result {
    uint64_t compared;          /* codeword pairs compared */
    uint64_t different;         /* pairs that differ */
    uint64_t first_difference;  /* position of the first differing pair, from 1; 0: none */
} celpkit_codeword_comparison_result;

typedef struct celpkit_codeword_comparison celpkit_codeword_comparison;

CELPKIT_API size_t celpkit_codeword_comparison_size(void);
CELPKIT_API int celpkit_codeword_comparison_init(celpkit_codeword_comparison* comparison);
CELPKIT_API celpkit_codeword_comparison* celpkit_codeword_comparison_create(void);
CELPKIT_API void celpkit_codeword_comparison_destroy(celpkit_codeword_comparison* comparison);
/* Compares one pair of values (any 16-bit values; illegal codewords are
 * compared as they are). */
CELPKIT_API int celpkit_codeword_comparison_add_one(celpkit_codeword_comparison* comparison, uint16_t reference,
                                                    uint16_t test);
/* Compares `count` (> 0) pairs in order. */
CELPKIT_API int celpkit_codeword_comparison_add(celpkit_codeword_comparison* comparison, const uint16_t* reference,
                                                const uint16_t* test, size_t count);
CELPKIT_API int celpkit_codeword_comparison_result_get(const celpkit_codeword_comparison* comparison,
                                                       celpkit_codeword_comparison_result* result);

/* ------------------------------------------------------------------------ */
/* Lost vectors: concealment and loss patterns                              */

/* A codeword stream carried over a network arrives in packets of a whole
 * number of vectors; a lost packet leaves vectors without a codeword. The
 * decoder conceals such a vector: it makes five samples without a codeword
 * (the excitation continued from the recent past with its pitch period, its
 * level held for the first 10 ms of a loss and then falling until the output
 * is silent 150 ms into a loss) and adapts all its predictors and the
 * postfilter from what it made, exactly as it does for a received vector.
 * Received vectors are decoded exactly as without loss: a stream without
 * loss gives bit for bit what celpkit_decoder_decode gives. The concealment
 * is deterministic: the same stream and pattern give the same samples on
 * every run and machine. Concealed vectors count in
 * celpkit_decoder_vectors() like decoded ones. */

/* Makes the CELPKIT_VECTOR_SIZE samples of one lost vector and advances the
 * stream by one vector. */
CELPKIT_API int celpkit_decoder_conceal_vector(celpkit_decoder* decoder, int16_t samples[CELPKIT_VECTOR_SIZE]);

/* Decodes `count` vectors (count > 0) into 5 * count samples: vector i is
 * concealed when lost[i] is non-zero (codewords[i] is then not looked at,
 * and may be anything) and decoded from codewords[i] otherwise. Stops at the
 * first illegal codeword of a received vector like celpkit_decoder_decode,
 * with *decoded (may be NULL) the number of vectors done before it. */
CELPKIT_API int celpkit_decoder_decode_with_loss(celpkit_decoder* decoder, const uint16_t* codewords,
                                                 const uint8_t* lost, size_t count, int16_t* samples,
                                                 size_t* decoded);

/* Vectors in a packet of `packet_ms` milliseconds (8 samples a millisecond,
 * 5 a vector): 2.5 -> 4, 5 -> 8, 10 -> 16, 20 -> 32, 30 -> 48. A duration
 * that is not a whole number of vectors gives CELPKIT_ERR_BAD_ARGUMENT. */
CELPKIT_API int celpkit_packet_vectors(double packet_ms, size_t* vectors);

/* A loss pattern from a text: one '0' (received) or '1' (lost) per packet,
 * whitespace ignored. Writes up to `capacity` packet values (0 or 1) to
 * `packets` (which may be NULL to count only) and sets *packet_count to the
 * number of packets in the text. A text with another character gives
 * CELPKIT_ERR_BAD_ARGUMENT and sets *error_offset (may be NULL) to its byte
 * offset; a text without packets gives CELPKIT_ERR_BAD_ARGUMENT too, with
 * *error_offset = length. */
CELPKIT_API int celpkit_loss_pattern_parse(const char* text, size_t length, uint8_t* packets, size_t capacity,
                                           size_t* packet_count, size_t* error_offset);

/* The per-vector mask of a packet pattern, repeated when the stream is
 * longer: lost[i] = packets[((first_vector + i) / vectors_per_packet) mod
 * packet_count] (as 0 or 1) for i = 0 .. count - 1. first_vector lets a long
 * stream take its mask in pieces. */
CELPKIT_API int celpkit_loss_pattern_expand(const uint8_t* packets, size_t packet_count, size_t vectors_per_packet,
                                            uint64_t first_vector, size_t count, uint8_t* lost);

/* Simulated losses, the same for a seed on every machine: a record like
 * the others (_size, _init, _create, _destroy). mean_burst 0: every packet
 * is lost independently with probability loss_rate (0 .. 1). mean_burst >= 1:
 * bursts from a two-state Markov chain with a long-run loss rate of
 * loss_rate (0 .. below 1) and a mean burst length of mean_burst packets;
 * this needs loss_rate <= mean_burst / (mean_burst + 1). Other values give
 * CELPKIT_ERR_BAD_ARGUMENT. The random numbers are splitmix64 seeded with
 * `seed`; docs/CONCEALMENT.md gives the exact rule. */
typedef struct celpkit_loss_model celpkit_loss_model;

CELPKIT_API size_t celpkit_loss_model_size(void);
CELPKIT_API int celpkit_loss_model_init(celpkit_loss_model* model, double loss_rate, double mean_burst,
                                        uint64_t seed, size_t vectors_per_packet);
CELPKIT_API celpkit_loss_model* celpkit_loss_model_create(double loss_rate, double mean_burst, uint64_t seed,
                                                          size_t vectors_per_packet);
CELPKIT_API void celpkit_loss_model_destroy(celpkit_loss_model* model);
/* Fills lost[0 .. count-1] (count > 0) with the next `count` vectors' mask,
 * 1 lost and 0 received; every packet's vectors share one value, and a
 * packet may straddle two calls. */
CELPKIT_API int celpkit_loss_model_fill(celpkit_loss_model* model, size_t count, uint8_t* lost);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* CELPKIT_CELPKIT_H */
