// Batch scoring: every lane's WSNR sums and state against scoring the same
// stream alone (scoreLegalVectors), bit for bit, with every kernel build the
// processor can run; the reference files in every lane; speech, random,
// silent and full-scale input (the last takes the weighting analysis's
// extended-precision sums, loud random codewords the limiting); streams of
// different lengths, started at different times, in calls of different
// sizes, with illegal codewords at chosen places.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "batch_scorer.h"
#include "celpkit/celpkit.h"
#include "celpkit/celpkit.hpp"
#include "test_support.h"

using namespace celpkit;

namespace {

std::vector<BatchIsa> kernels() {
    std::vector<BatchIsa> out;
    for (BatchIsa isa : {BatchIsa::Plain, BatchIsa::Avx2, BatchIsa::Avx512})
        if (batchScoreKernelFor(isa) != nullptr) out.push_back(isa);
    return out;
}

// A fixture's values, read once (the references stay valid: map nodes do not move).
const std::vector<int16_t>& fixtureValues(const char* name) {
    static std::map<std::string, std::vector<int16_t>> cache;
    auto found = cache.find(name);
    if (found == cache.end()) found = cache.emplace(name, testsupport::readSamples(testsupport::fixture(name))).first;
    return found->second;
}

// One stream of a test: vectors of samples and their codewords, and how many
// of them are scored alone before the stream joins the batch.
struct Stream {
    std::vector<int16_t> samples;
    std::vector<uint16_t> codewords;
    size_t head = 0;
    int32_t counter = 0;  // the vector counter it starts from
};

enum class Input { Speech, Random, Silence, FullScale };
enum class Codes { Speech, Random, Loud, Runs };

Stream makeStream(std::mt19937& rng, size_t n, Input input, Codes codes) {
    const auto& speech = fixtureValues("speech.raw");
    const auto& speechCw = fixtureValues("speech.cw");
    Stream s;
    s.samples.resize(n * kVectorSize);
    s.codewords.resize(n);
    const size_t vectors = speechCw.size();
    const size_t from = rng() % vectors;
    for (size_t i = 0; i < n * kVectorSize; ++i) {
        switch (input) {
            case Input::Speech: s.samples[i] = speech[(from * kVectorSize + i) % (vectors * kVectorSize)]; break;
            case Input::Random: s.samples[i] = static_cast<int16_t>(static_cast<int32_t>(rng() % 65536) - 32768); break;
            case Input::Silence: s.samples[i] = 0; break;
            case Input::FullScale: s.samples[i] = (i / 7) % 2 == 0 ? 32767 : -32768; break;
        }
    }
    uint16_t run = static_cast<uint16_t>(rng() % 1024);
    for (size_t v = 0; v < n; ++v) {
        switch (codes) {
            case Codes::Speech: s.codewords[v] = static_cast<uint16_t>(speechCw[(from + v) % vectors]); break;
            case Codes::Random: s.codewords[v] = static_cast<uint16_t>(rng() % 1024); break;
            // The largest gains of random shapes: the decoded signal runs into the limits.
            case Codes::Loud: s.codewords[v] = static_cast<uint16_t>((rng() % 128) * 8 + (rng() % 2 == 0 ? 3 : 7)); break;
            case Codes::Runs:
                if (rng() % 50 == 0) run = static_cast<uint16_t>(rng() % 1024);
                s.codewords[v] = run;
                break;
        }
    }
    return s;
}

// Whether the committed decode of the stream's codewords limits a sample
// (a decoded sample at the limit, 4095 in codec scale, in file units): the
// case where the trial and the committed decode differ.
bool decodeLimits(const Stream& s) {
    DecoderStream d;
    decoderInit(d, 0);
    std::vector<int16_t> out(s.codewords.size() * kVectorSize);
    const size_t n = decodeLegalCodewords(d, s.codewords.data(), s.codewords.size(), out.data());
    for (size_t i = 0; i < n * kVectorSize; ++i)
        if (out[i] == 32760 || out[i] == -32760) return true;
    return false;
}

struct Alone {
    size_t scored = 0;
    bool illegal = false;
    ScorerStream state;
};

// Scores the stream alone: the head, then the rest.
Alone scoreAloneOf(const Stream& s) {
    Alone a;
    scorerInit(a.state);
    a.state.vectorCounter = s.counter;
    const size_t n = s.codewords.size();
    const size_t head = scoreLegalVectors(a.state, s.samples.data(), s.codewords.data(), s.head);
    EXPECT_EQ(head, s.head);
    a.scored = scoreLegalVectors(a.state, s.samples.data() + s.head * kVectorSize, s.codewords.data() + s.head,
                                 n - s.head);
    a.illegal = a.scored < n - s.head;
    return a;
}

void expectSameScorer(const ScorerStream& a, const ScorerStream& b, const std::string& what) {
    EXPECT_EQ(std::memcmp(&a.codec.gain, &b.codec.gain, sizeof a.codec.gain), 0) << what;
    EXPECT_EQ(std::memcmp(&a.codec.synth, &b.codec.synth, sizeof a.codec.synth), 0) << what;
    EXPECT_EQ(std::memcmp(&a.codec.weighting, &b.codec.weighting, sizeof a.codec.weighting), 0) << what;
    EXPECT_EQ(a.vectorCounter, b.vectorCounter) << what;
    EXPECT_EQ(std::memcmp(&a.dbSum, &b.dbSum, sizeof a.dbSum), 0) << what << " " << a.dbSum << " " << b.dbSum;
    EXPECT_EQ(a.count, b.count) << what;
}

// Runs the streams through one batch with `isa`, in calls of at most `chunk`
// vectors a lane, and checks every lane against scoring alone.
void checkBatch(BatchIsa isa, const std::vector<Stream>& streams, size_t chunk, const std::string& label) {
    ASSERT_LE(streams.size(), static_cast<size_t>(kBatchLanes));
    static BatchScorer batch;
    batchScorerInit(batch);
    std::vector<size_t> pos(streams.size(), 0);
    std::vector<bool> stopped(streams.size(), false);
    for (size_t l = 0; l < streams.size(); ++l) {
        ScorerStream s;
        scorerInit(s);
        s.vectorCounter = streams[l].counter;
        scoreLegalVectors(s, streams[l].samples.data(), streams[l].codewords.data(), streams[l].head);
        batchScorerAttach(batch, static_cast<int>(l), s);
        pos[l] = streams[l].head;
    }
    for (;;) {
        const int16_t* samples[kBatchLanes] = {};
        const uint16_t* cw[kBatchLanes] = {};
        size_t counts[kBatchLanes] = {}, scored[kBatchLanes];
        bool illegal[kBatchLanes];
        bool any = false;
        for (size_t l = 0; l < streams.size(); ++l) {
            if (stopped[l]) continue;
            counts[l] = std::min(streams[l].codewords.size() - pos[l], chunk);
            cw[l] = streams[l].codewords.data() + pos[l];
            samples[l] = streams[l].samples.data() + pos[l] * kVectorSize;
            any = any || counts[l] > 0;
        }
        if (!any) break;
        batchScore(batch, batchScoreKernelFor(isa), samples, cw, counts, scored, illegal);
        for (size_t l = 0; l < streams.size(); ++l) {
            EXPECT_LE(scored[l], counts[l]);
            pos[l] += scored[l];
            if (illegal[l]) stopped[l] = true;
        }
    }
    for (size_t l = 0; l < streams.size(); ++l) {
        const std::string what = label + " " + batchIsaName(isa) + " lane " + std::to_string(l) + " head " +
                                 std::to_string(streams[l].head) + " chunk " + std::to_string(chunk);
        const Alone a = scoreAloneOf(streams[l]);
        EXPECT_EQ(pos[l] - streams[l].head, a.scored) << what;
        EXPECT_EQ(stopped[l], a.illegal) << what;
        ScorerStream got;
        batchScorerDetach(batch, static_cast<int>(l), got);
        expectSameScorer(got, a.state, what);
    }
}

TEST(BatchScorer, ReferenceFilesInEveryLane) {
    // wsnrmeter on speech.raw with speech.cw and with random.cw.
    const auto& speech = fixtureValues("speech.raw");
    std::vector<uint16_t> codes[2];
    for (int f = 0; f < 2; ++f) {
        const auto& c = fixtureValues(f == 0 ? "speech.cw" : "random.cw");
        codes[f].assign(c.begin(), c.end());
    }
    // What each stream scored alone gives (the reference files' figures).
    const uint64_t expectedCount[2] = {13750, 3571};
    float expectedWsnr[2];
    for (int f = 0; f < 2; ++f) {
        ScorerStream alone;
        scorerInit(alone);
        const size_t n = std::min(codes[f].size(), speech.size() / kVectorSize);
        ASSERT_EQ(scoreLegalVectors(alone, speech.data(), codes[f].data(), n), n);
        uint64_t count;
        scorerResult(alone, count, expectedWsnr[f]);
        ASSERT_EQ(count, expectedCount[f]);
    }
    for (BatchIsa isa : kernels()) {
        static BatchScorer batch;
        batchScorerInit(batch);
        const int16_t* samples[kBatchLanes];
        const uint16_t* cw[kBatchLanes];
        size_t counts[kBatchLanes], scored[kBatchLanes];
        bool illegal[kBatchLanes];
        ScorerStream fresh;
        scorerInit(fresh);
        for (int l = 0; l < kBatchLanes; ++l) {
            batchScorerAttach(batch, l, fresh);
            samples[l] = speech.data();
            cw[l] = codes[l % 2].data();
            counts[l] = std::min(codes[l % 2].size(), speech.size() / kVectorSize);
        }
        batchScore(batch, batchScoreKernelFor(isa), samples, cw, counts, scored, illegal);
        for (int l = 0; l < kBatchLanes; ++l) {
            EXPECT_EQ(scored[l], counts[l]);
            EXPECT_FALSE(illegal[l]);
            ScorerStream got;
            batchScorerDetach(batch, l, got);
            uint64_t count;
            float wsnr;
            scorerResult(got, count, wsnr);
            EXPECT_EQ(count, expectedCount[l % 2]) << batchIsaName(isa) << " lane " << l << " scored " << scored[l];
            EXPECT_EQ(std::memcmp(&wsnr, &expectedWsnr[l % 2], sizeof wsnr), 0) << batchIsaName(isa) << " lane " << l;
        }
    }
}

// A table of batches: each kind of input with each kind of codewords, in
// full batches and in batches of few streams, long and short, in one call or
// in calls split at every place of the cycle.
TEST(BatchScorer, EveryLaneAsAlone) {
    struct Case {
        const char* name;
        Input input;
        Codes codes;
        int streams;
        size_t minLength, maxLength;
        size_t chunk;
        bool limits;  // some stream's decode runs into the limits
        bool wrap = false;  // counters that wrap around from 2^31 - 1 inside the stream
    };
    const Case cases[] = {
        {"speech", Input::Speech, Codes::Speech, kBatchLanes, 1500, 3000, 100000, false},
        {"speech in calls of 7", Input::Speech, Codes::Speech, kBatchLanes, 200, 400, 7, false},
        {"random input", Input::Random, Codes::Random, kBatchLanes, 300, 900, 100000, false},
        {"silence", Input::Silence, Codes::Runs, kBatchLanes, 300, 900, 100000, false},
        {"full scale, loud codewords", Input::FullScale, Codes::Loud, kBatchLanes, 300, 900, 100000, true},
        {"speech, loud codewords", Input::Speech, Codes::Loud, kBatchLanes, 300, 900, 13, true},
        {"three streams", Input::Speech, Codes::Random, 3, 200, 600, 100000, false},
        {"two streams", Input::Speech, Codes::Speech, 2, 200, 600, 100000, false},
        {"short streams", Input::Random, Codes::Loud, kBatchLanes, 0, 12, 100000, false},
        {"short streams in calls of 1", Input::Speech, Codes::Speech, 9, 0, 30, 1, false},
        {"counters wrapping around", Input::Speech, Codes::Speech, kBatchLanes, 100, 300, 100000, false, true},
    };
    std::mt19937 rng(20261221);
    for (const Case& c : cases) {
        std::vector<Stream> streams;
        for (int l = 0; l < c.streams; ++l) {
            const size_t n = c.minLength + rng() % (c.maxLength - c.minLength + 1);
            Stream s = makeStream(rng, n, c.input, c.codes);
            s.head = n == 0 ? 0 : rng() % std::min<size_t>(n, 8);
            if (c.wrap) s.counter = INT32_MAX - static_cast<int32_t>(rng() % 40);
            streams.push_back(std::move(s));
        }
        if (c.limits) {
            bool limits = false;
            for (const Stream& s : streams) limits = limits || decodeLimits(s);
            EXPECT_TRUE(limits) << c.name;
        }
        for (BatchIsa isa : kernels()) checkBatch(isa, streams, c.chunk, c.name);
    }
}

// Illegal codewords at chosen places: before the first vector, inside and at
// the end of the first cycle, at every place of a later cycle, in the last
// vector; in several lanes at once and in all but one.
TEST(BatchScorer, IllegalCodewordStopsOnlyItsLane) {
    std::mt19937 rng(7);
    for (int pattern = 0; pattern < 3; ++pattern) {
        std::vector<Stream> streams;
        for (int l = 0; l < kBatchLanes; ++l) {
            Stream s = makeStream(rng, 400, l % 3 == 0 ? Input::Random : Input::Speech,
                                  l % 2 == 0 ? Codes::Speech : Codes::Random);
            s.head = static_cast<size_t>(l % 4);
            const size_t places[] = {0, 1, 2, 3, 4, 5, 6, 7, 200, 201, 202, 203, 399};
            const bool stops = pattern == 0 ? l % 3 != 1 : pattern == 1 ? l != 5 : l == 9;
            if (stops) {
                const size_t at = places[static_cast<size_t>(l) % (sizeof places / sizeof places[0])];
                s.codewords[std::max(at, s.head)] = static_cast<uint16_t>(1024 + rng() % 64000);
            }
            streams.push_back(std::move(s));
        }
        for (BatchIsa isa : kernels()) checkBatch(isa, streams, pattern == 2 ? 50 : 100000, "illegal");
    }
}

}  // namespace

namespace {

// celpkit_score_streams on more streams than lanes (lengths 0 to several
// thousand vectors, some with an illegal codeword) against celpkit_scorer_score
// on each stream alone.
TEST(ScoreStreams, EveryStreamAsAlone) {
    std::mt19937 rng(41);
    const size_t kStreams = 2 * kBatchLanes + 7;
    std::vector<Stream> streams;
    for (size_t i = 0; i < kStreams; ++i) {
        const size_t n = i % 5 == 0 ? rng() % 4 : rng() % 3500;
        Stream s = makeStream(rng, n, i % 4 == 3 ? Input::FullScale : Input::Speech,
                              i % 3 == 0 ? Codes::Loud : Codes::Speech);
        if (i % 6 == 1 && n > 0) s.codewords[rng() % n] = 0xffff;
        streams.push_back(std::move(s));
    }
    std::vector<const int16_t*> x;
    std::vector<const uint16_t*> cw;
    std::vector<size_t> counts;
    for (const Stream& s : streams) {
        x.push_back(s.samples.data());
        cw.push_back(s.codewords.data());
        counts.push_back(s.codewords.size());
    }
    std::vector<celpkit_wsnr_result> results(kStreams);
    std::vector<double> means(kStreams, 99.0);
    std::vector<size_t> scored(kStreams, 99);
    std::vector<int> status(kStreams, 99);
    const int code =
        celpkit_score_streams(kStreams, x.data(), cw.data(), counts.data(), results.data(), means.data(), scored.data(),
                              status.data());
    bool anyIllegal = false;
    celpkit_scorer* alone = celpkit_scorer_create();
    for (size_t i = 0; i < kStreams; ++i) {
        celpkit_scorer_init(alone);
        size_t done = 0;
        int expectedStatus = CELPKIT_OK;
        if (counts[i] > 0) expectedStatus = celpkit_scorer_score(alone, x[i], cw[i], counts[i], &done);
        anyIllegal = anyIllegal || expectedStatus != CELPKIT_OK;
        celpkit_wsnr_result expected;
        celpkit_scorer_result(alone, &expected);
        EXPECT_EQ(scored[i], done) << "stream " << i;
        EXPECT_EQ(status[i], expectedStatus) << "stream " << i;
        EXPECT_EQ(results[i].counted, expected.counted) << "stream " << i;
        EXPECT_EQ(results[i].vectors, expected.vectors) << "stream " << i;
        EXPECT_EQ(std::memcmp(&results[i].wsnr_db, &expected.wsnr_db, sizeof(float)), 0) << "stream " << i;
        // The mean before rounding: that of the per-vector figures, summed in order.
        double sum = 0.0;
        uint64_t counted = 0;
        celpkit_scorer_init(alone);
        for (size_t v = 0; v < done; ++v) {
            celpkit_vector_score score;
            celpkit_scorer_score_vector(alone, x[i] + 5 * v, cw[i][v], &score);
            if (score.counted) {
                sum += score.snr_db;
                ++counted;
            }
        }
        const double mean = counted > 0 ? sum / static_cast<double>(counted) : 0.0;
        EXPECT_EQ(std::memcmp(&means[i], &mean, sizeof mean), 0) << "stream " << i;
        EXPECT_EQ(static_cast<float>(mean), expected.wsnr_db) << "stream " << i;
    }
    celpkit_scorer_destroy(alone);
    EXPECT_TRUE(anyIllegal);
    EXPECT_EQ(code, anyIllegal ? CELPKIT_ERR_ILLEGAL_CODEWORD : CELPKIT_OK);

    // Arguments: nothing to do, and NULL where values are needed.
    EXPECT_EQ(celpkit_score_streams(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), CELPKIT_OK);
    EXPECT_EQ(celpkit_score_streams(kStreams, x.data(), cw.data(), counts.data(), nullptr, nullptr, nullptr, nullptr),
              CELPKIT_ERR_NULL_POINTER);
    const size_t some[2] = {3, 0};
    const int16_t* noSamples[2] = {nullptr, nullptr};
    const uint16_t* noCodewords[2] = {nullptr, nullptr};
    EXPECT_EQ(celpkit_score_streams(2, noSamples, noCodewords, some, results.data(), nullptr, nullptr, nullptr),
              CELPKIT_ERR_NULL_POINTER);
}

// The C++ layer's scoreStreams against Scorer on each pair alone, an
// illegal codeword included.
TEST(ScoreStreams, CppLayerAsScorer) {
    std::mt19937 rng(3);
    std::vector<std::vector<int16_t>> signals;
    std::vector<std::vector<uint16_t>> codewords;
    for (int i = 0; i < kBatchLanes + 3; ++i) {
        Stream s = makeStream(rng, 50 + rng() % 900, Input::Speech, i % 2 == 0 ? Codes::Speech : Codes::Random);
        if (i == 4) s.codewords[17] = 2000;
        s.samples.resize(s.samples.size() - rng() % 5);  // a part vector at the end is not scored
        signals.push_back(s.samples);
        codewords.push_back(s.codewords);
    }
    const celpkit::ScoredStreams got = celpkit::scoreStreams(signals, codewords);
    ASSERT_EQ(got.results.size(), signals.size());
    for (size_t i = 0; i < signals.size(); ++i) {
        celpkit::Scorer alone;
        std::ptrdiff_t stopped = -1;
        try {
            alone.score(signals[i], codewords[i]);
        } catch (const celpkit::IllegalCodeword&) {
            stopped = 17;
        }
        const celpkit::WsnrResult expected = alone.result();
        EXPECT_EQ(got.stoppedAt[i], stopped) << i;
        EXPECT_EQ(got.results[i].counted, expected.counted) << i;
        EXPECT_EQ(got.results[i].vectors, expected.vectors) << i;
        EXPECT_EQ(std::memcmp(&got.results[i].wsnrDb, &expected.wsnrDb, sizeof(float)), 0) << i;
    }
    EXPECT_THROW(celpkit::scoreStreams(signals, std::span(codewords).first(2)), celpkit::Error);
}

}  // namespace
