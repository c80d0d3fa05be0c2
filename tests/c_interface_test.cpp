// The C interface (celpkit.h) and the C++ layer over it (celpkit.hpp) as an
// embedder meets them: every return code, records that are plain bytes
// (copied with memcpy in the middle of a stream, to another address, they
// continue bit for bit), and the C++ classes (RAII, copies that are
// independent streams, exceptions that say where an illegal codeword stood).
// The results themselves are compared with the programs' reference files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "celpkit/celpkit.h"
#include "celpkit/celpkit.hpp"
#include "test_support.h"

using testsupport::fixture;
using testsupport::readSamples;

namespace {

// Reads the fixture as signed 16-bit values and converts each to unsigned. Legal codewords, 0 to
// 1023, pass through unchanged, while a negative value would wrap, so that -1 becomes 65535.
std::vector<uint16_t> codewordFile(const std::string& name) {
    const std::vector<int16_t> values = readSamples(fixture(name));
    return std::vector<uint16_t>(values.begin(), values.end());
}

// What a signal file keeps: whole blocks only.
std::vector<int16_t> wholeBlocks(std::vector<int16_t> values) {
    // The integer division drops the remainder: with a block size of B, a list of 2B + 10 values
    // is cut to 2B. A list shorter than one block becomes empty.
    values.resize(values.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
    return values;
}

// Caller-owned storage for a record, filled with a pattern first so that
// nothing is left to chance, at an offset of `shift` doubles into a larger
// buffer (records may live anywhere that is aligned for a double).
class Storage {
public:
    // The size is given in bytes, the shift in doubles. With 8-byte doubles, size 100 and shift 3
    // give 164 / 8 + 3 + 1 = 24 doubles, or 192 bytes. The record starts at byte 24, which leaves
    // 168 bytes for the 100 it needs, so the rounding down never costs the record any room.
    explicit Storage(size_t size, size_t shift = 0) : bytes_((size + 64) / sizeof(double) + shift + 1), shift_(shift) {
        // Without an init call the record consists of this pattern, which is how the tests get
        // storage that is neither zero nor a valid record. It also gives padding bytes a definite
        // value, so that snapshots can be compared.
        std::memset(bytes_.data(), 0xA5, bytes_.size() * sizeof(double));
        size_ = size;
    }
    // Only reinterprets the address; it builds no record, so the matching init call or a memcpy
    // from a valid record must come before real use. T may be void, which gives memcpy its target.
    // The pointer stays good as long as the Storage lives, because the vector is never resized.
    template <typename T>
    T* as() { return reinterpret_cast<T*>(bytes_.data() + shift_); }
    // Copies exactly the record's own bytes, padding included, and leaves out the shifted lead-in
    // and the slack behind it.
    std::vector<unsigned char> snapshot() {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes_.data() + shift_);
        return {p, p + size_};
    }

private:
    // A vector of doubles rather than of bytes, so that the start of the record is aligned for a
    // double at each whole shift.
    std::vector<double> bytes_;
    size_t shift_;
    size_t size_;
};

// Field by field, bit for bit (the records have padding).
bool sameFigures(const celpkit_signal_comparison_result& a, const celpkit_signal_comparison_result& b) {
    // The floating-point figures go through memcmp because == would take 0.0 and -0.0 as equal and
    // would call a NaN different from itself. The min_snr and min_snr_block comparisons cover
    // those members in full.
    return a.status == b.status && a.total_blocks == b.total_blocks && a.active_blocks == b.active_blocks &&
           std::memcmp(&a.seg_snr, &b.seg_snr, sizeof a.seg_snr) == 0 &&
           std::memcmp(&a.global_snr, &b.global_snr, sizeof a.global_snr) == 0 &&
           std::memcmp(a.min_snr, b.min_snr, sizeof a.min_snr) == 0 &&
           std::memcmp(a.min_snr_block, b.min_snr_block, sizeof a.min_snr_block) == 0;
}

}  // namespace

TEST(CInterface, StrerrorNamesEveryCode) {
    const int codes[] = {CELPKIT_OK, CELPKIT_ERR_ILLEGAL_CODEWORD, CELPKIT_ERR_NULL_POINTER, CELPKIT_ERR_BAD_ARGUMENT,
                         CELPKIT_ERR_NOT_INITIALIZED, CELPKIT_ERR_OUT_OF_MEMORY};
    std::vector<std::string> texts;
    for (int code : codes) {
        ASSERT_NE(celpkit_strerror(code), nullptr) << code;
        texts.emplace_back(celpkit_strerror(code));
        // The texts must fit into a caller's own message line, so none may contain a line end.
        EXPECT_EQ(texts.back().find('\n'), std::string::npos) << code;
    }
    // std::unique only finds neighbours that are equal, so the texts have to be sorted first. If
    // it returns the old end, nothing was removed and all texts differ.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "two codes share a text";
    // A number that is no return code must still give a text, and not the one for success.
    ASSERT_NE(celpkit_strerror(12345), nullptr);
    EXPECT_NE(std::string(celpkit_strerror(12345)), std::string(celpkit_strerror(CELPKIT_OK)));
    EXPECT_EQ(std::string(celpkit_version()), std::to_string(CELPKIT_VERSION_MAJOR) + "." +
                                                  std::to_string(CELPKIT_VERSION_MINOR) + "." +
                                                  std::to_string(CELPKIT_VERSION_PATCH));
}

// Every refused call: its return code, and that the record it was given is
// byte for byte as it was before (a failing call changes nothing).
TEST(CInterface, EveryRefusedCallReturnsItsCodeAndChangesNothing) {
    // The sizes are asked from the library at run time, and each record gets its own storage, so a
    // snapshot of one covers nothing of the others.
    Storage dec(celpkit_decoder_size()), enc(celpkit_encoder_size()), sco(celpkit_scorer_size()),
        sig(celpkit_signal_comparison_size()), cwc(celpkit_codeword_comparison_size());
    // This storage is never initialised. It is as large as the largest of the five records, so it
    // can stand in for each kind in the cases that expect CELPKIT_ERR_NOT_INITIALIZED.
    Storage raw(std::max({celpkit_decoder_size(), celpkit_encoder_size(), celpkit_scorer_size(),
                          celpkit_signal_comparison_size(), celpkit_codeword_comparison_size()}));
    auto* d = dec.as<celpkit_decoder>();
    auto* e = enc.as<celpkit_encoder>();
    auto* s = sco.as<celpkit_scorer>();
    auto* c = sig.as<celpkit_signal_comparison>();
    auto* w = cwc.as<celpkit_codeword_comparison>();
    ASSERT_EQ(celpkit_decoder_init(d, CELPKIT_POSTFILTER_ON), CELPKIT_OK);
    ASSERT_EQ(celpkit_encoder_init(e), CELPKIT_OK);
    ASSERT_EQ(celpkit_scorer_init(s), CELPKIT_OK);
    ASSERT_EQ(celpkit_signal_comparison_init(c), CELPKIT_OK);
    ASSERT_EQ(celpkit_codeword_comparison_init(w), CELPKIT_OK);
    // Records that have seen some data, so that "unchanged" means something.
    const std::vector<uint16_t> codewords = codewordFile("speech.cw");
    // These samples link the steps below: the decoder fills them, the encoder turns them back into
    // codewords, and the scorer and the comparisons then work on both. The order of the calls
    // therefore matters.
    std::vector<int16_t> samples(40 * CELPKIT_VECTOR_SIZE);
    ASSERT_EQ(celpkit_decoder_decode(d, codewords.data(), 40, samples.data(), nullptr), CELPKIT_OK);
    uint16_t encoded[40];
    ASSERT_EQ(celpkit_encoder_encode(e, samples.data(), 40, encoded), CELPKIT_OK);
    ASSERT_EQ(celpkit_scorer_score(s, samples.data(), encoded, 40, nullptr), CELPKIT_OK);
    // The test signal is the same signal one sample later. The 100 samples do not fill a block, so
    // they stay waiting in the record, and the add_block case in the table depends on that to be
    // refused.
    ASSERT_EQ(celpkit_signal_comparison_add(c, samples.data(), samples.data() + 1, 100), CELPKIT_OK);  // 100 pending
    ASSERT_EQ(celpkit_codeword_comparison_add(w, codewords.data(), encoded, 40), CELPKIT_OK);

    // Serves as input for the encoder and scorer cases and as output for the decoder cases. All of
    // those calls are refused, so the values must still be 1 to 5 after the loop.
    int16_t five[CELPKIT_VECTOR_SIZE] = {1, 2, 3, 4, 5};
    int16_t block[CELPKIT_BLOCK_SIZE] = {};
    uint16_t one = 0;
    size_t count = 99;
    celpkit_wsnr_result wsnr;
    celpkit_signal_comparison_result sigResult;
    celpkit_codeword_comparison_result cwResult;
    // Seven legal codewords, then 1024 at index 7, the first value above the legal range. The two
    // legal values behind it show that a run stops there instead of skipping the bad one.
    const uint16_t illegalAt7[10] = {1, 2, 3, 4, 5, 6, 7, 1024, 8, 9};
    const int16_t quiet[10 * CELPKIT_VECTOR_SIZE] = {};
    auto* rawDecoder = raw.as<celpkit_decoder>();
    auto* rawEncoder = raw.as<celpkit_encoder>();
    auto* rawScorer = raw.as<celpkit_scorer>();
    auto* rawSignal = raw.as<celpkit_signal_comparison>();
    auto* rawCodeword = raw.as<celpkit_codeword_comparison>();

    // The call is stored as a function and not as a result, so that the loop can take a snapshot
    // of the record before the call is made.
    struct Case {
        const char* what;
        Storage* record;  // the record that must stay as it was (may be null)
        std::function<int()> call;
        int expected;
    };
    // The lambdas capture by reference, so the records and buffers above must outlive the table.
    // No call may change its record, which makes the cases independent of their order. A new case
    // should name the record it passes, or nullptr if it passes none, as otherwise a change would
    // go unnoticed.
    const Case cases[] = {
        {"decoder_init NULL", nullptr, [&] { return celpkit_decoder_init(nullptr, CELPKIT_POSTFILTER_OFF); },
         CELPKIT_ERR_NULL_POINTER},
        {"decoder_init flag 2", &dec, [&] { return celpkit_decoder_init(d, 2); }, CELPKIT_ERR_BAD_ARGUMENT},
        {"decoder_init flag -1", &dec, [&] { return celpkit_decoder_init(d, -1); }, CELPKIT_ERR_BAD_ARGUMENT},
        {"decode_vector NULL decoder", nullptr, [&] { return celpkit_decoder_decode_vector(nullptr, 0, five); },
         CELPKIT_ERR_NULL_POINTER},
        {"decode_vector NULL samples", &dec, [&] { return celpkit_decoder_decode_vector(d, 0, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"decode_vector not initialised", &raw, [&] { return celpkit_decoder_decode_vector(rawDecoder, 0, five); },
         CELPKIT_ERR_NOT_INITIALIZED},
        {"decode_vector 1024", &dec, [&] { return celpkit_decoder_decode_vector(d, 1024, five); },
         CELPKIT_ERR_ILLEGAL_CODEWORD},
        {"decode_vector -1", &dec, [&] { return celpkit_decoder_decode_vector(d, -1, five); },
         CELPKIT_ERR_ILLEGAL_CODEWORD},
        {"decode NULL codewords", &dec,
         [&] { return celpkit_decoder_decode(d, nullptr, 1, samples.data(), &count); }, CELPKIT_ERR_NULL_POINTER},
        {"decode NULL samples", &dec, [&] { return celpkit_decoder_decode(d, codewords.data(), 1, nullptr, &count); },
         CELPKIT_ERR_NULL_POINTER},
        {"decode zero count", &dec,
         [&] { return celpkit_decoder_decode(d, codewords.data(), 0, samples.data(), &count); },
         CELPKIT_ERR_BAD_ARGUMENT},
        {"decode not initialised", &raw,
         [&] { return celpkit_decoder_decode(rawDecoder, codewords.data(), 1, samples.data(), &count); },
         CELPKIT_ERR_NOT_INITIALIZED},
        {"encoder_init NULL", nullptr, [&] { return celpkit_encoder_init(nullptr); }, CELPKIT_ERR_NULL_POINTER},
        {"encode_vector NULL encoder", nullptr, [&] { return celpkit_encoder_encode_vector(nullptr, five, &one); },
         CELPKIT_ERR_NULL_POINTER},
        {"encode_vector NULL samples", &enc, [&] { return celpkit_encoder_encode_vector(e, nullptr, &one); },
         CELPKIT_ERR_NULL_POINTER},
        {"encode_vector NULL codeword", &enc, [&] { return celpkit_encoder_encode_vector(e, five, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"encode_vector not initialised", &raw, [&] { return celpkit_encoder_encode_vector(rawEncoder, five, &one); },
         CELPKIT_ERR_NOT_INITIALIZED},
        {"encode zero count", &enc, [&] { return celpkit_encoder_encode(e, samples.data(), 0, encoded); },
         CELPKIT_ERR_BAD_ARGUMENT},
        {"encode NULL codewords", &enc, [&] { return celpkit_encoder_encode(e, samples.data(), 1, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"encode not initialised", &raw, [&] { return celpkit_encoder_encode(rawEncoder, samples.data(), 1, encoded); },
         CELPKIT_ERR_NOT_INITIALIZED},
        {"scorer_init NULL", nullptr, [&] { return celpkit_scorer_init(nullptr); }, CELPKIT_ERR_NULL_POINTER},
        {"score_vector NULL samples", &sco, [&] { return celpkit_scorer_score_vector(s, nullptr, 0, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"score_vector 1024", &sco, [&] { return celpkit_scorer_score_vector(s, five, 1024, nullptr); },
         CELPKIT_ERR_ILLEGAL_CODEWORD},
        {"score_vector -5", &sco, [&] { return celpkit_scorer_score_vector(s, five, -5, nullptr); },
         CELPKIT_ERR_ILLEGAL_CODEWORD},
        {"score_vector not initialised", &raw,
         [&] { return celpkit_scorer_score_vector(rawScorer, five, 0, nullptr); }, CELPKIT_ERR_NOT_INITIALIZED},
        {"score zero count", &sco, [&] { return celpkit_scorer_score(s, samples.data(), encoded, 0, &count); },
         CELPKIT_ERR_BAD_ARGUMENT},
        {"score NULL codewords", &sco, [&] { return celpkit_scorer_score(s, samples.data(), nullptr, 1, &count); },
         CELPKIT_ERR_NULL_POINTER},
        {"scorer_result NULL result", &sco, [&] { return celpkit_scorer_result(s, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"scorer_result not initialised", &raw, [&] { return celpkit_scorer_result(rawScorer, &wsnr); },
         CELPKIT_ERR_NOT_INITIALIZED},
        {"signal init NULL", nullptr, [&] { return celpkit_signal_comparison_init(nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"signal add zero count", &sig,
         [&] { return celpkit_signal_comparison_add(c, samples.data(), samples.data(), 0); },
         CELPKIT_ERR_BAD_ARGUMENT},
        {"signal add NULL test", &sig, [&] { return celpkit_signal_comparison_add(c, samples.data(), nullptr, 5); },
         CELPKIT_ERR_NULL_POINTER},
        {"signal add_block while samples wait", &sig,
         [&] { return celpkit_signal_comparison_add_block(c, block, block, nullptr, nullptr); },
         CELPKIT_ERR_BAD_ARGUMENT},
        {"signal add_block NULL reference", &sig,
         [&] { return celpkit_signal_comparison_add_block(c, nullptr, block, nullptr, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"signal result NULL", &sig, [&] { return celpkit_signal_comparison_result_get(c, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"signal not initialised", &raw,
         [&] { return celpkit_signal_comparison_result_get(rawSignal, &sigResult); }, CELPKIT_ERR_NOT_INITIALIZED},
        {"codeword init NULL", nullptr, [&] { return celpkit_codeword_comparison_init(nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"codeword add_one NULL", nullptr, [&] { return celpkit_codeword_comparison_add_one(nullptr, 1, 2); },
         CELPKIT_ERR_NULL_POINTER},
        {"codeword add zero count", &cwc,
         [&] { return celpkit_codeword_comparison_add(w, codewords.data(), encoded, 0); }, CELPKIT_ERR_BAD_ARGUMENT},
        {"codeword add NULL reference", &cwc, [&] { return celpkit_codeword_comparison_add(w, nullptr, encoded, 3); },
         CELPKIT_ERR_NULL_POINTER},
        {"codeword result NULL", &cwc, [&] { return celpkit_codeword_comparison_result_get(w, nullptr); },
         CELPKIT_ERR_NULL_POINTER},
        {"codeword not initialised", &raw,
         [&] { return celpkit_codeword_comparison_add_one(rawCodeword, 1, 2); }, CELPKIT_ERR_NOT_INITIALIZED},
        {"codeword result not initialised", &raw,
         [&] { return celpkit_codeword_comparison_result_get(rawCodeword, &cwResult); }, CELPKIT_ERR_NOT_INITIALIZED},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Must be taken before the call in the next line. Cases without a record get an empty
        // vector that is not looked at.
        const std::vector<unsigned char> before = test.record ? test.record->snapshot() : std::vector<unsigned char>{};
        EXPECT_EQ(test.call(), test.expected) << celpkit_strerror(test.expected);
        if (test.record) {
            // Comparing inside EXPECT_TRUE keeps a failure to one message instead of a print of
            // record bytes.
            EXPECT_TRUE(test.record->snapshot() == before) << "the record changed";
        }
    }
    // The illegal codeword refused by decode_vector left the samples alone.
    EXPECT_EQ(std::vector<int16_t>(five, five + 5), (std::vector<int16_t>{1, 2, 3, 4, 5}));
    // Storage filled with zeros is no record either.
    std::vector<double> zeros(celpkit_decoder_size() / sizeof(double) + 1, 0.0);
    // Storage that happens to be cleared has to be refused just like storage with a random
    // pattern, so a valid record must differ from all zeros. The size is rounded down to whole
    // doubles and one is added, which covers a remainder.
    EXPECT_EQ(celpkit_decoder_decode_vector(reinterpret_cast<celpkit_decoder*>(zeros.data()), 0, five),
              CELPKIT_ERR_NOT_INITIALIZED);
    // The counters of NULL and of raw storage read 0; destroy takes NULL.
    EXPECT_EQ(celpkit_decoder_vectors(nullptr), 0u);
    // The counter functions return the count itself and so have no room for an error code; a
    // record that was never initialised reads as 0 vectors.
    EXPECT_EQ(celpkit_encoder_vectors(rawEncoder), 0u);
    celpkit_decoder_destroy(nullptr);
    celpkit_encoder_destroy(nullptr);
    celpkit_scorer_destroy(nullptr);
    celpkit_signal_comparison_destroy(nullptr);
    celpkit_codeword_comparison_destroy(nullptr);
    // The same flag that makes init return CELPKIT_ERR_BAD_ARGUMENT makes create return a null
    // pointer, because create has no return code.
    EXPECT_EQ(celpkit_decoder_create(2), nullptr);

    // An illegal codeword inside a run: its position, the codewords before it
    // decoded, the record advanced by exactly those.
    {
        celpkit_decoder* fresh = celpkit_decoder_create(CELPKIT_POSTFILTER_OFF);
        ASSERT_NE(fresh, nullptr);
        // The fill value marks samples that were not written. Ten vectors are provided, so the
        // first sample of the refused vector, at index 7 * CELPKIT_VECTOR_SIZE, can be inspected.
        std::vector<int16_t> out(10 * CELPKIT_VECTOR_SIZE, 0x1234);
        // Starts at a value that cannot come out of a run of ten, so that a call which leaves it
        // unset is noticed.
        size_t decoded = 99;
        EXPECT_EQ(celpkit_decoder_decode(fresh, illegalAt7, 10, out.data(), &decoded), CELPKIT_ERR_ILLEGAL_CODEWORD);
        // The count of decoded codewords is also the zero-based index of the bad one: indices 0 to
        // 6 were decoded, index 7 was refused.
        EXPECT_EQ(decoded, 7u);
        EXPECT_EQ(celpkit_decoder_vectors(fresh), 7u);
        // Samples of the vectors after the illegal one are not written.
        EXPECT_EQ(out[7 * CELPKIT_VECTOR_SIZE], 0x1234);
        // Decoded may be NULL.
        EXPECT_EQ(celpkit_decoder_decode(fresh, illegalAt7 + 7, 1, out.data(), nullptr), CELPKIT_ERR_ILLEGAL_CODEWORD);
        // The second run began with the illegal codeword, so nothing was decoded and the counter
        // stays at 7.
        EXPECT_EQ(celpkit_decoder_vectors(fresh), 7u);
        celpkit_decoder_destroy(fresh);
    }
    {
        celpkit_scorer* fresh = celpkit_scorer_create();
        ASSERT_NE(fresh, nullptr);
        size_t scored = 99;
        // The scorer follows the decoder's rule for a run: it scores the seven vectors before the
        // bad codeword, reports 7 and keeps them in its record.
        EXPECT_EQ(celpkit_scorer_score(fresh, quiet, illegalAt7, 10, &scored), CELPKIT_ERR_ILLEGAL_CODEWORD);
        EXPECT_EQ(scored, 7u);
        ASSERT_EQ(celpkit_scorer_result(fresh, &wsnr), CELPKIT_OK);
        EXPECT_EQ(wsnr.vectors, 7u);
        EXPECT_EQ(wsnr.counted, 0u);  // silence never counts
        // With no vector counted there is nothing to average, and the result is defined as exactly
        // 0 instead of a quotient of zeros.
        EXPECT_EQ(wsnr.wsnr_db, 0.0f);
        celpkit_scorer_destroy(fresh);
    }
}

// A record is plain bytes: copied with memcpy in the middle of a stream, to
// storage at another address, the copy goes on exactly as the original would.
TEST(CInterface, RecordsCopiedMidStreamContinueBitForBit) {
    const std::vector<uint16_t> codewords = codewordFile("speech.cw");
    const std::vector<int16_t> signal = readSamples(fixture("speech.raw"));
    // Only vectors for which both files have data are used. The count must be larger than the
    // largest split below, 1027, because the subtraction that gives the rest is unsigned and would
    // wrap.
    const size_t vectors = std::min(codewords.size(), signal.size() / CELPKIT_VECTOR_SIZE);
    // Split points: inside the first adaptation cycle, at cycle boundaries
    // and at odd places.
    for (size_t split : {size_t{1}, size_t{2}, size_t{4}, size_t{333}, size_t{1027}}) {
        SCOPED_TRACE("split after " + std::to_string(split) + " vectors");
        const size_t rest = vectors - split;

        // Decoder with the postfilter (the largest record).
        {
            // The second storage is a separate buffer and also starts 3 doubles in, so the copy
            // sits at another offset as well as another address. A record that held pointers into
            // itself would not survive this.
            Storage first(celpkit_decoder_size()), second(celpkit_decoder_size(), 3);
            auto* a = first.as<celpkit_decoder>();
            ASSERT_EQ(celpkit_decoder_init(a, CELPKIT_POSTFILTER_ON), CELPKIT_OK);
            std::vector<int16_t> head(split * CELPKIT_VECTOR_SIZE), tailA(rest * CELPKIT_VECTOR_SIZE),
                tailB(rest * CELPKIT_VECTOR_SIZE);
            ASSERT_EQ(celpkit_decoder_decode(a, codewords.data(), split, head.data(), nullptr), CELPKIT_OK);
            std::memcpy(second.as<void>(), a, celpkit_decoder_size());
            auto* b = second.as<celpkit_decoder>();
            // The copy runs before the original, which still stands at the split. If the two
            // shared any state, the copy's run would move the original on and the tails would
            // differ.
            ASSERT_EQ(celpkit_decoder_decode(b, codewords.data() + split, rest, tailB.data(), nullptr), CELPKIT_OK);
            ASSERT_EQ(celpkit_decoder_decode(a, codewords.data() + split, rest, tailA.data(), nullptr), CELPKIT_OK);
            EXPECT_TRUE(tailA == tailB);
            EXPECT_EQ(celpkit_decoder_vectors(b), vectors);
            // Head and copied tail together form the whole output. Comparing it with the fixture
            // is needed as well, since two equal tails could both be wrong.
            head.insert(head.end(), tailB.begin(), tailB.end());
            EXPECT_TRUE(wholeBlocks(head) == readSamples(fixture("speech.pf1.raw"))) << "copy differs from cwdecode";
        }
        // Encoder (with the search's cache inside).
        {
            Storage first(celpkit_encoder_size()), second(celpkit_encoder_size(), 1);
            auto* a = first.as<celpkit_encoder>();
            ASSERT_EQ(celpkit_encoder_init(a), CELPKIT_OK);
            // The head and the copy's tail are written one after the other into a single vector,
            // while the original's tail is kept apart for the comparison.
            std::vector<uint16_t> all(vectors), tailA(rest);
            ASSERT_EQ(celpkit_encoder_encode(a, signal.data(), split, all.data()), CELPKIT_OK);
            std::memcpy(second.as<void>(), a, celpkit_encoder_size());
            auto* b = second.as<celpkit_encoder>();
            // The offsets differ in unit: the signal advances by samples, split *
            // CELPKIT_VECTOR_SIZE, while the output advances by one codeword for each vector.
            ASSERT_EQ(celpkit_encoder_encode(b, signal.data() + split * CELPKIT_VECTOR_SIZE, rest, all.data() + split),
                      CELPKIT_OK);
            ASSERT_EQ(celpkit_encoder_encode(a, signal.data() + split * CELPKIT_VECTOR_SIZE, rest, tailA.data()),
                      CELPKIT_OK);
            EXPECT_TRUE(std::equal(tailA.begin(), tailA.end(), all.begin() + split));
            // The range is the shorter one: vectors was limited to the number of codewords in the
            // file, so the comparison does not read past its end.
            EXPECT_TRUE(std::equal(all.begin(), all.end(), codewords.begin())) << "copy differs from cwencode";
        }
        // Scorer.
        {
            Storage first(celpkit_scorer_size()), second(celpkit_scorer_size(), 2);
            auto* a = first.as<celpkit_scorer>();
            ASSERT_EQ(celpkit_scorer_init(a), CELPKIT_OK);
            ASSERT_EQ(celpkit_scorer_score(a, signal.data(), codewords.data(), split, nullptr), CELPKIT_OK);
            std::memcpy(second.as<void>(), a, celpkit_scorer_size());
            auto* b = second.as<celpkit_scorer>();
            // Original and copy get the same tail of both inputs, each record carrying its own
            // running figures from the split on.
            for (celpkit_scorer* scorer : {a, b})
                ASSERT_EQ(celpkit_scorer_score(scorer, signal.data() + split * CELPKIT_VECTOR_SIZE,
                                               codewords.data() + split, rest, nullptr),
                          CELPKIT_OK);
            celpkit_wsnr_result ra, rb;
            ASSERT_EQ(celpkit_scorer_result(a, &ra), CELPKIT_OK);
            ASSERT_EQ(celpkit_scorer_result(b, &rb), CELPKIT_OK);
            EXPECT_EQ(ra.counted, rb.counted);
            EXPECT_EQ(ra.vectors, rb.vectors);
            // Compares the bits of the figure, because a rounding difference, however small, would
            // mean that the copy did not continue exactly.
            EXPECT_EQ(std::memcmp(&ra.wsnr_db, &rb.wsnr_db, sizeof ra.wsnr_db), 0);
            EXPECT_EQ(rb.vectors, vectors);
        }
    }
    // The comparisons, split inside a block (samples waiting in the record).
    {
        const std::vector<int16_t> test = readSamples(fixture("speech.pf1.raw"));
        // The add call takes one count for both signals, so the shorter file sets the length. It
        // has to exceed the split, as n - split is unsigned.
        const size_t n = std::min(signal.size(), test.size());
        Storage first(celpkit_signal_comparison_size()), second(celpkit_signal_comparison_size(), 5);
        auto* a = first.as<celpkit_signal_comparison>();
        ASSERT_EQ(celpkit_signal_comparison_init(a), CELPKIT_OK);
        // Three full blocks and 17 samples of the fourth: at the moment of the copy, those 17 wait
        // inside the record and have to travel with it.
        const size_t split = 3 * CELPKIT_BLOCK_SIZE + 17;
        ASSERT_EQ(celpkit_signal_comparison_add(a, signal.data(), test.data(), split), CELPKIT_OK);
        std::memcpy(second.as<void>(), a, celpkit_signal_comparison_size());
        auto* b = second.as<celpkit_signal_comparison>();
        for (celpkit_signal_comparison* comparison : {a, b})
            ASSERT_EQ(celpkit_signal_comparison_add(comparison, signal.data() + split, test.data() + split, n - split),
                      CELPKIT_OK);
        celpkit_signal_comparison_result ra, rb, whole;
        ASSERT_EQ(celpkit_signal_comparison_result_get(a, &ra), CELPKIT_OK);
        ASSERT_EQ(celpkit_signal_comparison_result_get(b, &rb), CELPKIT_OK);
        EXPECT_TRUE(sameFigures(ra, rb));
        celpkit_signal_comparison* once = celpkit_signal_comparison_create();
        // The same samples in a single call. Equal figures show that the result does not depend on
        // how the caller cuts the signal into pieces.
        ASSERT_EQ(celpkit_signal_comparison_add(once, signal.data(), test.data(), n), CELPKIT_OK);
        ASSERT_EQ(celpkit_signal_comparison_result_get(once, &whole), CELPKIT_OK);
        celpkit_signal_comparison_destroy(once);
        EXPECT_TRUE(sameFigures(ra, whole));
        EXPECT_EQ(ra.status, CELPKIT_SIGNALS_DIFFER);
        // Only complete blocks count. With a block size of B, a length of 5B + 40 gives 5, and the
        // last 40 samples do not add a block.
        EXPECT_EQ(ra.total_blocks, n / CELPKIT_BLOCK_SIZE);
    }
}

// The C++ layer: objects own their records, copies are independent streams,
// and errors are exceptions that carry the code and the position.
TEST(CxxLayer, CopiesAreIndependentStreamsAndErrorsSayWhere) {
    const std::vector<uint16_t> codewords = codewordFile("random.cw");
    const std::vector<int16_t> want = readSamples(fixture("random.pf1.raw"));
    const std::span<const uint16_t> all(codewords);
    const size_t split = 501;

    celpkit::Decoder original(celpkit::Postfilter::On);
    std::vector<int16_t> samples = original.decode(all.first(split));
    celpkit::Decoder copy = original;  // a second stream from here
    // The copy decodes the tail first, so that a record shared between the two objects would show
    // in the original's counter and in its later tail.
    const std::vector<int16_t> tailCopy = copy.decode(all.subspan(split));
    // The original has not moved on because its copy did.
    EXPECT_EQ(original.vectors(), split);
    const std::vector<int16_t> tailOriginal = original.decode(all.subspan(split));
    EXPECT_TRUE(tailCopy == tailOriginal);
    samples.insert(samples.end(), tailCopy.begin(), tailCopy.end());
    // The head came from the original and the tail from its copy, and joined together they must
    // equal the reference output, of which the file holds whole blocks.
    EXPECT_TRUE(wholeBlocks(samples) == want);

    // Assignment copies the stream too; save/restore give a checkpoint.
    celpkit::Decoder other(celpkit::Postfilter::Off);
    // The target is a live decoder with the other postfilter setting and no vectors behind it, so
    // the assignment has to replace an existing record.
    other = copy;
    EXPECT_EQ(other.vectors(), codewords.size());
    const std::vector<unsigned char> checkpoint = other.save();
    // This call moves the stream past the checkpoint. What a codeword decodes to depends on the
    // decoder's past, so the same codeword gives the same samples again only if restore brings
    // back the full state.
    const auto next = other.decodeVector(5);
    other.restore(checkpoint);
    EXPECT_TRUE(other.decodeVector(5) == next);
    // Three bytes cannot be a saved decoder, and restore must refuse them by throwing.
    EXPECT_THROW(other.restore(std::vector<unsigned char>(3)), celpkit::Error);

    // An illegal codeword in a run: IllegalCodeword with its position; the
    // stream has advanced by the codewords before it.
    std::vector<uint16_t> withBad(codewords.begin(), codewords.begin() + 50);
    // The value is above 1023 and sits at index 37 of 50, with legal codewords on both sides.
    withBad[37] = 2000;
    celpkit::Decoder decoder;
    try {
        decoder.decode(withBad);
        // Reached only if decode returns normally. Without this line, a missing exception would
        // pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const celpkit::IllegalCodeword& e) {
        EXPECT_EQ(e.position(), 37u);
        EXPECT_EQ(e.code(), CELPKIT_ERR_ILLEGAL_CODEWORD);
        // The position has to be readable in the message too, for callers that only print what().
        EXPECT_NE(std::string(e.what()).find("37"), std::string::npos) << e.what();
    }
    EXPECT_EQ(decoder.vectors(), 37u);
    EXPECT_THROW(decoder.decodeVector(1024), celpkit::IllegalCodeword);
    // The refused single codeword did not advance the stream, which still stands where the failed
    // run left it.
    EXPECT_EQ(decoder.vectors(), 37u);
    // An empty run is accepted here and gives an empty result, although the C functions refuse a
    // count of zero with CELPKIT_ERR_BAD_ARGUMENT.
    EXPECT_TRUE(decoder.decode({}).empty());

    // A moved-from object refuses to work instead of touching freed storage.
    celpkit::Decoder moved = std::move(decoder);
    // The move carries the stream along, so the new object reports the 37 vectors already decoded.
    EXPECT_EQ(moved.vectors(), 37u);
    EXPECT_THROW(decoder.vectors(), celpkit::Error);  // NOLINT(bugprone-use-after-move)

    // Encoder and scorer: the programs' results through the C++ layer.
    const std::vector<int16_t> signal = readSamples(fixture("speech.raw"));
    celpkit::Encoder encoder;
    const std::vector<uint16_t> encoded = encoder.encode(signal);
    const std::vector<uint16_t> speechCodewords = codewordFile("speech.cw");
    // Compares only as many codewords as the reference file holds; the encoder must return at
    // least that many.
    EXPECT_TRUE(std::equal(speechCodewords.begin(), speechCodewords.end(), encoded.begin()));
    celpkit::Scorer scorer;
    scorer.score(signal, speechCodewords);
    celpkit::Scorer scorerCopy = scorer;
    const celpkit::WsnrResult result = scorerCopy.result();
    // The scorer takes signal and codewords of different lengths and stops at the shorter one. A
    // vector has 5 samples, so a signal of 5003 samples offers 1000 vectors.
    EXPECT_EQ(result.vectors, std::min(signal.size() / 5, speechCodewords.size()));
    EXPECT_GT(result.counted, 0u);
    std::vector<uint16_t> bad(speechCodewords.begin(), speechCodewords.begin() + 10);
    // Ten codewords against the full signal, with the bad one at index 4, so the exception must
    // report 4 as the position within this run and not within the whole stream.
    bad[4] = 1024;
    try {
        scorerCopy.score(signal, bad);
        ADD_FAILURE() << "no exception";
    } catch (const celpkit::IllegalCodeword& e) {
        EXPECT_EQ(e.position(), 4u);
    }
    // The scorer it was copied from is untouched by the copy's work.
    EXPECT_EQ(scorer.result().vectors, result.vectors);
}
