// Batch decoding: every lane's samples and state against decoding the same
// stream alone and against the literal reading, bit for bit, with every
// kernel build the processor can run; streams of different lengths, with
// and without the postfilter, started at different times, with illegal
// codewords at chosen places; and the reference files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "batch_decoder.h"
#include "celpkit/celpkit.h"
#include "celpkit/celpkit.hpp"
#include "literal_codec.h"
#include "test_support.h"

using namespace celpkit;

namespace {

// The fixture is read as signed 16-bit samples and each value is converted to unsigned, modulo
// 2^16, so a stored -1 would come out as 65535.
std::vector<uint16_t> fixtureCodewords(const char* name) {
    const auto v = testsupport::readSamples(testsupport::fixture(name));
    return std::vector<uint16_t>(v.begin(), v.end());
}

// Keeps just the builds for which batchKernelFor gives a kernel, so the tests that loop over this
// list never hand a null kernel to batchDecode or call through one.
std::vector<BatchIsa> kernels() {
    std::vector<BatchIsa> out;
    for (BatchIsa isa : {BatchIsa::Plain, BatchIsa::Avx2, BatchIsa::Avx512})
        if (batchKernelFor(isa) != nullptr) out.push_back(isa);
    return out;
}

// One stream of a test: its codewords, postfilter, and how many of them are
// decoded alone before the stream joins the batch (a stream started earlier).
struct Stream {
    std::vector<uint16_t> codewords;
    int postfilter = 0;
    // Must not exceed codewords.size(): the users of this struct compute size() - head in unsigned
    // arithmetic, which would wrap to a huge length.
    size_t head = 0;
};

// Codewords the way a user meets them: speech (the bundled stream from some
// point on), uniform random, or long runs of one codeword.
std::vector<uint16_t> makeCodewords(std::mt19937& rng, size_t n) {
    // Read from disk on the first call and kept for the later ones, since the tests call this
    // function once for each stream.
    static const auto speech = fixtureCodewords("speech.cw");
    std::vector<uint16_t> cw(n);
    switch (rng() % 3) {
        case 0: {
            // The start is random and the index wraps around, so n may be larger than the file:
            // with 10 codewords in the file and a start at 8, the order is 8, 9, 0, 1 and so on.
            const size_t from = rng() % speech.size();
            for (size_t i = 0; i < n; ++i) cw[i] = speech[(from + i) % speech.size()];
            break;
        }
        case 1:
            // Legal codewords are 0 to 1023. The tests that need an illegal one write it over a
            // codeword afterwards, so this function has to stay within the range.
            for (auto& c : cw) c = static_cast<uint16_t>(rng() % 1024);
            break;
        default: {
            uint16_t c = static_cast<uint16_t>(rng() % 1024);
            for (size_t i = 0; i < n; ++i) {
                // A new codeword is drawn with a chance of 1 in 50 at each position, so a run is
                // about 50 codewords long on average. The new draw may repeat the old value and so
                // lengthen the run.
                if (rng() % 50 == 0) c = static_cast<uint16_t>(rng() % 1024);
                cw[i] = c;
            }
        }
    }
    return cw;
}

// What a lane is measured against: the samples, the count, the illegal flag and the final state of
// the same stream decoded by decodeCodewords without a batch.
struct Alone {
    std::vector<int16_t> samples;  // of the codewords after the head
    // Counted from the end of the head, so it compares with pos - head in checkBatch and not with
    // pos.
    size_t decoded = 0;
    bool illegal = false;
    DecoderStream state;  // after them
};

// Decodes the stream alone: the head, then the rest.
Alone decodeAlone(const Stream& s) {
    Alone a;
    decoderInit(a.state, s.postfilter);
    // Five samples for each codeword, and five spare so that the buffer is not empty and data() is
    // a real pointer when the head is 0.
    std::vector<int16_t> headSamples(s.head * 5 + 5);
    size_t done = 0;
    // The head's result is not looked at, because the tests put illegal codewords at or after the
    // head. The cast only changes signedness, which the language allows for access through a
    // pointer; 65535 is then seen as -1.
    decodeCodewords(a.state, reinterpret_cast<const int16_t*>(s.codewords.data()), s.head, headSamples.data(), done);
    const size_t rest = s.codewords.size() - s.head;
    a.samples.assign(rest * 5, 0);
    std::vector<int16_t> cw(s.codewords.begin() + static_cast<long>(s.head), s.codewords.end());
    // The decoder goes on from the state the head left, so a.decoded and a.samples cover just the
    // codewords that the batch gets too.
    a.illegal = decodeCodewords(a.state, cw.data(), rest, a.samples.data(), a.decoded) != DecodeResult::Ok;
    // Cuts off the part behind an illegal codeword, so that comparing whole vectors also compares
    // their lengths: a stop at place 13 leaves 13 * 5 = 65 samples.
    a.samples.resize(a.decoded * 5);
    return a;
}

// Compares two stream states after the same codewords. memcmp is stricter than == on
// floating-point values, as it tells 0.0 from -0.0, so a kernel that differs in the last bit or in
// a sign of zero fails even where the rounded samples agree.
void expectSameState(const DecoderStream& a, const DecoderStream& b, const std::string& what) {
    EXPECT_EQ(std::memcmp(&a.codec.gain, &b.codec.gain, sizeof a.codec.gain), 0) << what;
    EXPECT_EQ(std::memcmp(&a.codec.synth, &b.codec.synth, sizeof a.codec.synth), 0) << what;
    EXPECT_EQ(a.vectorCounter, b.vectorCounter) << what;
    EXPECT_EQ(a.postfilterOn, b.postfilterOn) << what;
    // With the postfilter off its fields are not compared, so they may differ between a lane and a
    // stream decoded alone.
    if (a.postfilterOn == 1) {
        const PostfilterState& p = a.postfilter;
        const PostfilterState& q = b.postfilter;
        EXPECT_EQ(std::memcmp(p.residual, q.residual, sizeof p.residual), 0) << what;
        EXPECT_EQ(std::memcmp(p.speechHistory, q.speechHistory, sizeof p.speechHistory), 0) << what;
        EXPECT_EQ(std::memcmp(p.reflectionCoeffs, q.reflectionCoeffs, sizeof p.reflectionCoeffs), 0) << what;
        EXPECT_EQ(std::memcmp(p.recursiveCorr, q.recursiveCorr, sizeof p.recursiveCorr), 0) << what;
        EXPECT_EQ(p.pitchPeriod, q.pitchPeriod) << what;
        EXPECT_EQ(p.residualPos, q.residualPos) << what;
        EXPECT_EQ(p.agcScale, q.agcScale) << what;
        EXPECT_EQ(std::memcmp(p.poleMemory, q.poleMemory, sizeof p.poleMemory), 0) << what;
    }
}

// Runs the streams through one batch with `isa`, in calls of at most
// `chunk` codewords a lane, and checks every lane against decoding alone.
void checkBatch(BatchIsa isa, const std::vector<Stream>& streams, size_t chunk) {
    ASSERT_LE(streams.size(), static_cast<size_t>(kBatchLanes));
    // One object serves every call of this function, so batchInit has to come first to clear what
    // the call before left in the lanes.
    static BatchDecoder batch;
    batchInit(batch);
    std::vector<std::vector<int16_t>> out(streams.size());
    std::vector<size_t> pos(streams.size(), 0);
    std::vector<bool> stopped(streams.size(), false);
    for (size_t l = 0; l < streams.size(); ++l) {
        // Each stream first decodes its head outside the batch and joins with the state that
        // results. Lanes therefore start with different vector counters and filter histories,
        // which a batch of fresh streams would not show.
        DecoderStream s;
        decoderInit(s, streams[l].postfilter);
        std::vector<int16_t> head(streams[l].head * 5 + 5);
        size_t done;
        decodeCodewords(s, reinterpret_cast<const int16_t*>(streams[l].codewords.data()), streams[l].head, head.data(),
                        done);
        batchAttach(batch, static_cast<int>(l), s);
        out[l].assign((streams[l].codewords.size() - streams[l].head) * 5, 0);
        // pos counts from the start of the stream, head included, while out[l] starts after the
        // head. That is why the sample offset below is (pos - head) * 5: with a head of 100 and
        // pos at 300 the lane writes from sample 1000 on.
        pos[l] = streams[l].head;
    }
    for (;;) {
        // Lanes without a stream, and lanes that have stopped, keep null pointers and a count of 0
        // in this round.
        const uint16_t* cw[kBatchLanes] = {};
        int16_t* samples[kBatchLanes] = {};
        size_t counts[kBatchLanes] = {}, decoded[kBatchLanes];
        bool illegal[kBatchLanes];
        bool any = false;
        for (size_t l = 0; l < streams.size(); ++l) {
            // Once a lane has met an illegal codeword it gets no more input, so its state stays as
            // it was at the stop, ready to compare with the one from decodeAlone.
            if (stopped[l]) continue;
            const size_t left = streams[l].codewords.size() - pos[l];
            // Becomes 0 when the stream is used up, so a lane that has ended stays attached and
            // idle while longer ones go on.
            counts[l] = std::min(left, chunk);
            cw[l] = streams[l].codewords.data() + pos[l];
            samples[l] = out[l].data() + (pos[l] - streams[l].head) * 5;
            any = any || counts[l] > 0;
        }
        // The loop ends when every lane is used up or stopped. This needs each call to move every
        // lane that has input forward or to flag it illegal; otherwise pos would stay put and the
        // loop would not end.
        if (!any) break;
        batchDecode(batch, batchKernelFor(isa), cw, counts, samples, decoded, illegal);
        for (size_t l = 0; l < streams.size(); ++l) {
            // Read for idle lanes too, so batchDecode has to set decoded and illegal for lanes
            // with a count of 0 as well; the arrays hold no values before the call.
            pos[l] += decoded[l];
            if (illegal[l]) stopped[l] = true;
        }
    }
    for (size_t l = 0; l < streams.size(); ++l) {
        const std::string what = std::string(batchIsaName(isa)) + " lane " + std::to_string(l) + " postfilter " +
                                 std::to_string(streams[l].postfilter) + " head " + std::to_string(streams[l].head);
        const Alone a = decodeAlone(streams[l]);
        EXPECT_EQ(pos[l] - streams[l].head, a.decoded) << what;
        EXPECT_EQ(stopped[l], a.illegal) << what;
        // Drops the zeros behind the stopping place. decodeAlone trims its samples in the same
        // way, so the two vectors can be compared whole.
        out[l].resize((pos[l] - streams[l].head) * 5);
        EXPECT_TRUE(out[l] == a.samples) << what;
        DecoderStream got;
        // The state is taken out only after the last call, so an error that does not reach the
        // samples within the stream still shows in the comparison.
        batchDetach(batch, static_cast<int>(l), got);
        expectSameState(got, a.state, what);
    }
}

// The parity of the lane picks the file and the next bit the postfilter, so four neighbouring
// lanes cover all four references: lane 5 decodes random.cw with it off (5 / 2 = 2, even) and lane
// 6 speech.cw with it on (6 / 2 = 3, odd).
TEST(BatchDecoder, ReferenceFilesInEveryLane) {
    const auto speech = fixtureCodewords("speech.cw");
    const auto random = fixtureCodewords("random.cw");
    const auto speech0 = testsupport::readSamples(testsupport::fixture("speech.pf0.raw"));
    const auto speech1 = testsupport::readSamples(testsupport::fixture("speech.pf1.raw"));
    const auto random0 = testsupport::readSamples(testsupport::fixture("random.pf0.raw"));
    const auto random1 = testsupport::readSamples(testsupport::fixture("random.pf1.raw"));
    for (BatchIsa isa : kernels()) {
        static BatchDecoder batch;
        batchInit(batch);
        const uint16_t* cw[kBatchLanes];
        size_t counts[kBatchLanes], decoded[kBatchLanes];
        bool illegal[kBatchLanes];
        std::vector<std::vector<int16_t>> out(kBatchLanes);
        int16_t* samples[kBatchLanes];
        for (int l = 0; l < kBatchLanes; ++l) {
            const auto& c = l % 2 == 0 ? speech : random;
            DecoderStream s;
            decoderInit(s, (l / 2) % 2);
            batchAttach(batch, l, s);
            cw[l] = c.data();
            counts[l] = c.size();
            out[l].assign(c.size() * 5, 0);
            samples[l] = out[l].data();
        }
        batchDecode(batch, batchKernelFor(isa), cw, counts, samples, decoded, illegal);
        for (int l = 0; l < kBatchLanes; ++l) {
            const auto& expected = l % 2 == 0 ? ((l / 2) % 2 ? speech1 : speech0) : ((l / 2) % 2 ? random1 : random0);
            EXPECT_EQ(decoded[l], counts[l]);
            // The comparison covers the length of the reference file, which need not be five
            // samples for every codeword.
            out[l].resize(expected.size());
            EXPECT_TRUE(out[l] == expected) << batchIsaName(isa) << " lane " << l;
        }
    }
}

// Many random batches: lengths from a few codewords to several seconds, each
// lane with its own postfilter flag and start, some with illegal codewords.
TEST(BatchDecoder, RandomBatchesAgreeWithDecodingAlone) {
    std::mt19937 rng(20261220);
    for (int round = 0; round < 6; ++round) {
        // The last round has five streams fewer than there are lanes, so the kernels also run with
        // unattached lanes.
        std::vector<Stream> streams(static_cast<size_t>(kBatchLanes - (round == 5 ? 5 : 0)));
        for (Stream& s : streams) {
            // One stream in three has 0 to 39 codewords, the others 200 to 6199, so lanes run out
            // at very different times within one batch.
            const size_t n = rng() % 3 == 0 ? rng() % 40 : 200 + rng() % 6000;
            s.codewords = makeCodewords(rng, n);
            s.postfilter = static_cast<int>(rng() % 2);
            // The head is smaller than n whenever n is not 0, which leaves at least one codeword
            // for the batch and keeps the divisor n - s.head in the next line above zero.
            s.head = n > 0 && rng() % 2 == 0 ? rng() % std::min<size_t>(n, 1500) : 0;
            // The illegal value, 1024 to 65023, goes at or after the head, because the stop has to
            // happen inside the batch and not while the head is decoded alone.
            if (n > 0 && rng() % 4 == 0) s.codewords[s.head + rng() % (n - s.head)] = 1024 + rng() % 64000;
        }
        // Even rounds pass each stream in a single call, as 1000000 is more than the longest one.
        // Odd rounds cut it into pieces of 1 to 700 codewords, so state has to carry over between
        // calls at arbitrary places.
        const size_t chunk = round % 2 == 0 ? 1000000 : 1 + rng() % 700;
        for (BatchIsa isa : kernels()) checkBatch(isa, streams, chunk);
    }
}

TEST(BatchDecoder, IllegalCodewordsAtChosenPlaces) {
    // At the first codeword, on each place of the four-vector cycle, at the
    // last one, and a stream that is illegal from the start; the others go
    // on to their ends.
    std::mt19937 rng(7);
    std::vector<Stream> streams(kBatchLanes);
    // The heads are 0 here, so an index is also the place inside the batch. 13, 14, 15 and 16 have
    // the remainders 1, 2, 3 and 0 modulo 4, and 1999 is the last of the 2000 codewords.
    const size_t places[] = {0, 1, 2, 3, 4, 13, 14, 15, 16, 799, 1999};
    for (size_t l = 0; l < streams.size(); ++l) {
        streams[l].codewords = makeCodewords(rng, 2000);
        streams[l].postfilter = static_cast<int>(l % 2);
        // 1024 is the smallest illegal codeword and 65535 the largest 16-bit value. The latter
        // turns negative when read as signed, so a range check has to catch both ends. Lanes
        // beyond the list of places stay legal.
        if (l < sizeof places / sizeof places[0]) streams[l].codewords[places[l]] = l % 3 == 0 ? 1024 : 65535;
    }
    for (BatchIsa isa : kernels()) checkBatch(isa, streams, 1000000);
}

TEST(BatchDecoder, AgreesWithTheLiteralReading) {
    std::mt19937 rng(99);
    std::vector<std::vector<uint16_t>> cw(kBatchLanes);
    std::vector<const uint16_t*> ptr(kBatchLanes);
    std::vector<size_t> counts(kBatchLanes);
    std::vector<std::vector<int16_t>> out(kBatchLanes);
    std::vector<int16_t*> samples(kBatchLanes);
    for (int l = 0; l < kBatchLanes; ++l) {
        cw[l] = makeCodewords(rng, 500 + rng() % 3000);
        if (l == 3) cw[l][1234] = 2000;
        ptr[l] = cw[l].data();
        counts[l] = cw[l].size();
        out[l].assign(cw[l].size() * 5, 0);
        samples[l] = out[l].data();
    }
    for (int postfilter : {CELPKIT_POSTFILTER_OFF, CELPKIT_POSTFILTER_ON}) {
        std::vector<size_t> decoded(kBatchLanes);
        std::vector<int> status(kBatchLanes);
        // The return value tells that some stream met an illegal codeword; which ones, and how far
        // each got, is in status and decoded.
        EXPECT_EQ(celpkit_decode_streams(kBatchLanes, postfilter, ptr.data(), counts.data(), samples.data(),
                                         decoded.data(), status.data()),
                  CELPKIT_ERR_ILLEGAL_CODEWORD);
        for (int l = 0; l < kBatchLanes; ++l) {
            literal::Decoder d;
            literal::decoderInit(d, postfilter);
            std::vector<int16_t> expected(cw[l].size() * 5);
            // Returns the number of codewords decoded before an illegal one, so n below the
            // stream's length means that it stopped.
            const size_t n = literal::decode(d, cw[l].data(), cw[l].size(), expected.data());
            EXPECT_EQ(decoded[l], n) << l;
            EXPECT_EQ(status[l], n < cw[l].size() ? CELPKIT_ERR_ILLEGAL_CODEWORD : CELPKIT_OK) << l;
            // n * 10 bytes are n codewords of five 16-bit samples. The output buffers are used
            // again for the second postfilter setting, so only the part this pass has decoded may
            // be compared.
            EXPECT_EQ(std::memcmp(out[l].data(), expected.data(), n * 10), 0) << "stream " << l;
        }
    }
}

// The cycle kernel against four calls of the step kernel of the same build on
// the same lanes: speech, random and constant codewords, the postfilter on in
// some lanes, the history window at every offset (a step first, so that it
// is five samples out of step with the cycles) and past the end of its slack.
TEST(BatchDecoder, CycleKernelAgreesWithFourSteps) {
    std::mt19937 rng(404);
    for (BatchIsa isa : kernels()) {
        const BatchKernel* kernel = batchKernelFor(isa);
        static BatchDecoder batch;
        static BatchLanesState bySteps, byCycles;
        batchInit(batch);
        std::vector<std::vector<uint16_t>> cw(kBatchLanes);
        const int cycles = 40;
        for (int l = 0; l < kBatchLanes; ++l) {
            // Heads run from 3 to 1199 in steps of 4, so the lanes have histories of different
            // lengths but all stand at the same place in the cycle, and a single step brings them
            // all to its start.
            const size_t head = 4 * (rng() % 300) + 3;  // one step short of a cycle
            cw[l] = makeCodewords(rng, head + 1 + kBatchCycle * cycles);
            DecoderStream s;
            decoderInit(s, l % 3 == 0 ? 0 : 1);
            std::vector<int16_t> headSamples(head * 5);
            size_t done;
            decodeCodewords(s, reinterpret_cast<const int16_t*>(cw[l].data()), head, headSamples.data(), done);
            batchAttach(batch, l, s);
        }
        // From here on only the two copies of the lanes move; the batch object was needed just to
        // load them.
        bySteps = batch.lanes;
        int32_t first[kBatchLanes];
        int16_t out[kBatchLanes][kVectorSize], outB[kBatchLanes][kVectorSize];
        // The stream has head + 1 + kBatchCycle * cycles codewords, so this index is the head
        // itself: the first codeword not yet decoded.
        for (int l = 0; l < kBatchLanes; ++l) first[l] = cw[l][cw[l].size() - 1 - kBatchCycle * cycles];
        kernel->step(bySteps, first, out, true);
        // Copied after the single step, so both kernels start from identical states at the start
        // of a cycle.
        byCycles = bySteps;
        for (int c = 0; c < cycles; ++c) {
            // Ordered by vector and then by lane, so codewords[v] is what one call of step takes.
            // With c = 0 and v = 0 the index is head + 1, and the last cycle ends on the stream's
            // last codeword.
            int32_t codewords[kBatchCycle][kBatchLanes];
            int16_t cycleOut[kBatchCycle][kBatchLanes][kVectorSize];
            for (int v = 0; v < kBatchCycle; ++v)
                for (int l = 0; l < kBatchLanes; ++l)
                    codewords[v][l] = cw[l][cw[l].size() - kBatchCycle * (cycles - c) + v];
            kernel->cycle(byCycles, codewords, cycleOut, true);
            for (int v = 0; v < kBatchCycle; ++v) {
                // The state by steps catches up with the cycle one vector at a time, which lets a
                // difference be reported by the vector where it first shows.
                kernel->step(bySteps, codewords[v], outB, true);
                EXPECT_EQ(std::memcmp(outB, cycleOut[v], sizeof outB), 0)
                    << batchIsaName(isa) << " cycle " << c << " vector " << v;
            }
        }
        for (int l = 0; l < kBatchLanes; ++l) {
            DecoderStream a, b;
            // Both streams get the same starting contents, so any field that batchLaneToStream
            // leaves alone is equal in a and b and cannot cause a false difference.
            decoderInit(a, l % 3 == 0 ? 0 : 1);
            decoderInit(b, l % 3 == 0 ? 0 : 1);
            batchLaneToStream(byCycles, l, a);
            batchLaneToStream(bySteps, l, b);
            expectSameState(a, b, std::string(batchIsaName(isa)) + " lane " + std::to_string(l));
        }
    }
}

// The C interface: lanes in and out, streams handed between a decoder on its
// own and the batch, the vector counts, and the argument checks.
TEST(BatchDecoder, CInterface) {
    celpkit_batch* batch = celpkit_batch_create();
    ASSERT_NE(batch, nullptr);
    const auto speech = fixtureCodewords("speech.cw");
    const auto expected = testsupport::readSamples(testsupport::fixture("speech.pf1.raw"));
    celpkit_decoder* d = celpkit_decoder_create(CELPKIT_POSTFILTER_ON);
    std::vector<int16_t> out(speech.size() * 5);
    // 1000 codewords alone, 3000 in lane 5 of the batch, the rest alone.
    size_t done;
    ASSERT_EQ(celpkit_decoder_decode(d, speech.data(), 1000, out.data(), &done), CELPKIT_OK);
    ASSERT_EQ(celpkit_batch_attach(batch, 5, d), CELPKIT_OK);
    // A lane that is taken refuses a second decoder, and the stream in it has to survive the
    // attempt, as it is decoded further below.
    EXPECT_EQ(celpkit_batch_attach(batch, 5, d), CELPKIT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(celpkit_batch_attach(batch, 16, d), CELPKIT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(celpkit_batch_attached(batch, 5), 1);
    EXPECT_EQ(celpkit_batch_attached(batch, 4), 0);
    const uint16_t* cw[CELPKIT_BATCH_LANES] = {};
    size_t counts[CELPKIT_BATCH_LANES] = {};
    int16_t* samples[CELPKIT_BATCH_LANES] = {};
    size_t decoded[CELPKIT_BATCH_LANES];
    int status[CELPKIT_BATCH_LANES];
    cw[5] = speech.data() + 1000;
    counts[5] = 3000;
    // 1000 codewords are done, and each gives five samples, so the lane's output starts at sample
    // 5000.
    samples[5] = out.data() + 5000;
    counts[6] = 10;  // an empty lane: left alone, its NULL pointers are not read
    EXPECT_EQ(celpkit_batch_decode(batch, cw, counts, samples, decoded, status), CELPKIT_OK);
    EXPECT_EQ(decoded[5], 3000u);
    EXPECT_EQ(decoded[6], 0u);
    EXPECT_EQ(celpkit_batch_detach(batch, 4, d), CELPKIT_ERR_BAD_ARGUMENT);
    // Made with the postfilter off on purpose: the rest of the output is compared with the
    // postfiltered reference, so detaching has to replace the decoder's setting as well as its
    // memories.
    celpkit_decoder* back = celpkit_decoder_create(CELPKIT_POSTFILTER_OFF);
    ASSERT_EQ(celpkit_batch_detach(batch, 5, back), CELPKIT_OK);
    EXPECT_EQ(celpkit_batch_attached(batch, 5), 0);
    // 1000 vectors decoded alone and 3000 in the lane: the count travels with the stream.
    EXPECT_EQ(celpkit_decoder_vectors(back), 4000u);
    ASSERT_EQ(celpkit_decoder_decode(back, speech.data() + 4000, speech.size() - 4000, out.data() + 20000, &done),
              CELPKIT_OK);
    out.resize(expected.size());
    EXPECT_TRUE(out == expected);

    // Storage that was never set up.
    std::vector<unsigned char> raw(celpkit_batch_size(), 0);
    EXPECT_EQ(celpkit_batch_attach(reinterpret_cast<celpkit_batch*>(raw.data()), 0, d),
              CELPKIT_ERR_NOT_INITIALIZED);
    EXPECT_EQ(celpkit_batch_decode(batch, nullptr, counts, samples, decoded, status), CELPKIT_ERR_NULL_POINTER);
    EXPECT_NE(std::string(celpkit_batch_isa()), "");
    celpkit_decoder_destroy(d);
    celpkit_decoder_destroy(back);
    celpkit_batch_destroy(batch);
}

TEST(BatchDecoder, CallerStorageAlignedOnlyForADouble) {
    // A batch in the caller's storage, 8 bytes off a cache line and more,
    // gives the samples of decoding each stream alone.
    std::mt19937 rng(11);
    std::vector<std::vector<uint16_t>> cw(CELPKIT_BATCH_LANES);
    std::vector<std::vector<int16_t>> alone(CELPKIT_BATCH_LANES);
    for (int l = 0; l < CELPKIT_BATCH_LANES; ++l) {
        cw[l] = makeCodewords(rng, 400 + rng() % 1200);
        alone[l].resize(cw[l].size() * 5);
        celpkit_decoder* d = celpkit_decoder_create(l % 2);
        size_t done;
        ASSERT_EQ(celpkit_decoder_decode(d, cw[l].data(), cw[l].size(), alone[l].data(), &done), CELPKIT_OK);
        celpkit_decoder_destroy(d);
    }
    // The spare 16 doubles cover the worst case: up to 7 to reach a 64-byte boundary, the largest
    // shift of 8, and one for the remainder that the division drops.
    std::vector<double> storage(celpkit_batch_size() / sizeof(double) + 16);
    // Shifts in doubles, that is 8, 24 and 64 bytes past a 64-byte boundary; the last one is on a
    // boundary again.
    for (size_t shift : {1u, 3u, 8u}) {
        double* base = storage.data();
        while (reinterpret_cast<uintptr_t>(base) % 64 != 0) ++base;
        celpkit_batch* batch = reinterpret_cast<celpkit_batch*>(base + shift);
        ASSERT_EQ(celpkit_batch_init(batch), CELPKIT_OK);
        const uint16_t* in[CELPKIT_BATCH_LANES];
        size_t counts[CELPKIT_BATCH_LANES], decoded[CELPKIT_BATCH_LANES];
        int16_t* out[CELPKIT_BATCH_LANES];
        int status[CELPKIT_BATCH_LANES];
        std::vector<std::vector<int16_t>> got(CELPKIT_BATCH_LANES);
        for (int l = 0; l < CELPKIT_BATCH_LANES; ++l) {
            celpkit_decoder* d = celpkit_decoder_create(l % 2);
            ASSERT_EQ(celpkit_batch_attach(batch, l, d), CELPKIT_OK);
            // Destroyed before the batch decodes, so the lane has to hold the stream's state
            // itself and not refer to the decoder.
            celpkit_decoder_destroy(d);
            got[l].resize(alone[l].size());
            in[l] = cw[l].data();
            counts[l] = cw[l].size();
            out[l] = got[l].data();
        }
        ASSERT_EQ(celpkit_batch_decode(batch, in, counts, out, decoded, status), CELPKIT_OK);
        for (int l = 0; l < CELPKIT_BATCH_LANES; ++l) {
            EXPECT_EQ(decoded[l], cw[l].size()) << "shift " << shift << ", lane " << l;
            EXPECT_TRUE(got[l] == alone[l]) << "shift " << shift << ", lane " << l;
        }
    }
}

TEST(BatchDecoder, ManyStreamsThroughDecodeStreams) {
    // More streams than lanes, of very different lengths (empty ones too),
    // so that lanes are refilled as streams end.
    std::mt19937 rng(5);
    const size_t n = 41;
    std::vector<std::vector<uint16_t>> cw(n);
    std::vector<const uint16_t*> ptr(n);
    std::vector<size_t> counts(n), decoded(n);
    std::vector<int> status(n);
    std::vector<std::vector<int16_t>> out(n);
    std::vector<int16_t*> samples(n);
    for (size_t i = 0; i < n; ++i) {
        // Streams 0, 7, 14, 21, 28 and 35 are empty for certain; another is empty only if the draw
        // gives 0.
        cw[i] = makeCodewords(rng, i % 7 == 0 ? 0 : rng() % 9000);
        // The test for emptiness guards the remainder by size(): stream 21 meets the first
        // condition but has no codewords.
        if (i % 5 == 1 && !cw[i].empty()) cw[i][rng() % cw[i].size()] = 1500;
        ptr[i] = cw[i].data();
        counts[i] = cw[i].size();
        out[i].assign(counts[i] * 5, 0);
        samples[i] = out[i].data();
    }
    for (int postfilter : {CELPKIT_POSTFILTER_OFF, CELPKIT_POSTFILTER_ON}) {
        celpkit_decode_streams(n, postfilter, ptr.data(), counts.data(), samples.data(), decoded.data(),
                               status.data());
        for (size_t i = 0; i < n; ++i) {
            celpkit_decoder* d = celpkit_decoder_create(postfilter);
            std::vector<int16_t> expected(counts[i] * 5 + 5);
            size_t got = 0;
            // An empty stream is not passed to the single decoder; for it the expected outcome is
            // set here as no codewords decoded and status OK.
            const int s = counts[i] > 0 ? celpkit_decoder_decode(d, cw[i].data(), counts[i], expected.data(), &got)
                                        : CELPKIT_OK;
            EXPECT_EQ(decoded[i], got) << i;
            EXPECT_EQ(status[i], s) << i;
            if (got > 0) {
                EXPECT_EQ(std::memcmp(out[i].data(), expected.data(), got * 10), 0) << "stream " << i;
            }
            celpkit_decoder_destroy(d);
        }
    }
}

// Streams whose vector counter passes 2^31 - 1 (the counter wraps like a
// 32-bit register, and its signed remainder then takes the values 0, -3, -2,
// -1): every lane still does what the stream does alone.
TEST(BatchDecoder, CounterWrapAround) {
    std::mt19937 rng(3);
    for (BatchIsa isa : kernels()) {
        static BatchDecoder batch;
        batchInit(batch);
        std::vector<DecoderStream> alone(kBatchLanes);
        std::vector<std::vector<uint16_t>> cw(kBatchLanes);
        std::vector<std::vector<int16_t>> out(kBatchLanes), expected(kBatchLanes);
        const uint16_t* cwp[kBatchLanes];
        size_t counts[kBatchLanes], decoded[kBatchLanes];
        int16_t* samples[kBatchLanes];
        bool illegal[kBatchLanes];
        for (int l = 0; l < kBatchLanes; ++l) {
            decoderInit(alone[l], l % 2);
            // A stream in mid-run: 600 codewords, then the counter set near
            // the wrap (as after 2^31 vectors) and the lane's own offset.
            cw[l] = makeCodewords(rng, 1200);
            std::vector<int16_t> head(600 * 5);
            size_t done;
            decodeCodewords(alone[l], reinterpret_cast<const int16_t*>(cw[l].data()), 600, head.data(), done);
            // Lane l reaches INT32_MAX after 40 - l more vectors and wraps on the next, lane 0 on
            // its 41st and lane 10 on its 31st. The lanes so wrap at different vectors of the
            // batch, and neighbours stand at different places in the four-vector cycle.
            alone[l].vectorCounter = INT32_MAX - 40 + l;
            // Has to come before the second decodeCodewords below, which moves alone[l] on to the
            // end of the stream; attached after it, the lane would start from the final state.
            batchAttach(batch, l, alone[l]);
            cwp[l] = cw[l].data() + 600;
            counts[l] = 600;
            out[l].assign(600 * 5, 0);
            samples[l] = out[l].data();
            expected[l].assign(600 * 5, 0);
            decodeCodewords(alone[l], reinterpret_cast<const int16_t*>(cwp[l]), 600, expected[l].data(), done);
        }
        batchDecode(batch, batchKernelFor(isa), cwp, counts, samples, decoded, illegal);
        for (int l = 0; l < kBatchLanes; ++l) {
            EXPECT_TRUE(out[l] == expected[l]) << batchIsaName(isa) << " lane " << l;
            DecoderStream got;
            batchDetach(batch, l, got);
            expectSameState(got, alone[l], std::string(batchIsaName(isa)) + " lane " + std::to_string(l));
        }
    }
}

// The C++ layer: whole streams, one with an illegal codeword.
TEST(BatchDecoder, CppDecodeStreams) {
    std::vector<std::vector<uint16_t>> streams = {fixtureCodewords("speech.cw"), fixtureCodewords("random.cw"), {},
                                                  fixtureCodewords("random.cw")};
    streams[3][100] = 4000;
    const auto got = celpkit::decodeStreams(streams, celpkit::Postfilter::On);
    ASSERT_EQ(got.samples.size(), 4u);
    for (size_t i = 0; i < streams.size(); ++i) {
        celpkit::Decoder alone(celpkit::Postfilter::On);
        std::vector<int16_t> expected;
        try {
            expected = alone.decode(streams[i]);
            // Reached only if decode did not throw, so -1 stands for a stream that ran to its end.
            EXPECT_EQ(got.stoppedAt[i], -1);
        } catch (const celpkit::IllegalCodeword& e) {
            EXPECT_EQ(got.stoppedAt[i], static_cast<std::ptrdiff_t>(e.position()));
            // The exception discards the samples decoded before it, so a fresh decoder repeats
            // just the legal start: for the last stream, 100 codewords and 500 samples.
            expected = celpkit::Decoder(celpkit::Postfilter::On)
                           .decode(std::span<const uint16_t>(streams[i].data(), e.position()));
        }
        EXPECT_TRUE(got.samples[i] == expected) << i;
    }
}

// Batches on several threads at once, from the first call on (the kernel is
// chosen then): every thread gets the reference samples.
TEST(BatchDecoder, ThreadsWithTheirOwnBatches) {
    const auto speech = fixtureCodewords("speech.cw");
    const auto expected = testsupport::readSamples(testsupport::fixture("speech.pf1.raw"));
    constexpr int kThreads = 4;
    // Allocated in full before any thread starts. Thread t writes only to entries 2t and 2t + 1,
    // so the threads share no output and need no lock.
    std::vector<std::vector<int16_t>> out(kThreads * 2, std::vector<int16_t>(speech.size() * 5));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop goes on changing it while the threads run; the
        // rest is captured by reference and has to outlive the joins.
        threads.emplace_back([&, t] {
            const uint16_t* cw[2] = {speech.data(), speech.data()};
            const size_t counts[2] = {speech.size(), speech.size()};
            int16_t* samples[2] = {out[2 * t].data(), out[2 * t + 1].data()};
            // The decoded counts and the statuses are left out as null; the comparison of the
            // samples after the joins shows whether the call worked.
            celpkit_decode_streams(2, CELPKIT_POSTFILTER_ON, cw, counts, samples, nullptr, nullptr);
        });
    }
    // Every thread is joined before the outputs are read, since reading them earlier would race
    // with the writes.
    for (auto& th : threads) th.join();
    for (auto& o : out) {
        o.resize(expected.size());
        EXPECT_TRUE(o == expected);
    }
}

}  // namespace
