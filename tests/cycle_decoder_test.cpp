// The cycle decoder (four vectors with their chains side by side) against
// decodeVector one vector at a time: the same samples and the same state
// after every cycle, and the stream layer's runs of cycles against
// decodeCodeword for every starting phase, with the postfilter and with
// illegal codewords.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codec.h"
#include "codec_test_support.h"
#include "cycle_decoder.h"
#include "streams.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::fixture;
using testsupport::freshState;
using testsupport::readSamples;
using testsupport::sameState;

namespace {

std::vector<int16_t> fixtureCodewords(const std::string& name) { return readSamples(fixture(name)); }

// Codewords that drive the filters to their edges: silence (no energy, the
// analysis skipped), the loudest entry repeated, alternating extremes.
std::vector<int16_t> edgeCodewords() {
    // The parts add up to 40 + 200 + 200 + 100 = 540 codewords, which is exactly 135 cycles, so
    // none is left over when they are decoded cycle by cycle.
    std::vector<int16_t> cw;
    for (int i = 0; i < 40; ++i) cw.push_back(0);
    // A codeword is 8 times the shape index plus the gain index. The gain stays the same while the
    // shape runs through all 128 values and then starts again.
    for (int i = 0; i < 200; ++i) cw.push_back(static_cast<int16_t>(8 * (i % 128) + kLargestGain));
    // 1023 is 8 * 127 + 7, the last shape, and 3 is shape 0, so shape and gain both change from
    // each vector to the next.
    for (int i = 0; i < 200; ++i) cw.push_back(static_cast<int16_t>(i % 2 == 0 ? 1023 : 3));
    // 37 is odd and so shares no factor with 1024: the 100 codewords are all different. At i = 28
    // the product 1036 wraps around to 12.
    for (int i = 0; i < 100; ++i) cw.push_back(static_cast<int16_t>((i * 37) % 1024));
    return cw;
}

TEST(CycleDecoder, SameSamplesAndStateAsVectorByVector) {
    for (const std::vector<int16_t>& cw : {fixtureCodewords("speech.cw"), fixtureCodewords("random.cw"), edgeCodewords()}) {
        for (int32_t limit : {0, 1}) {
            // Both states are set up once and then carried through the whole file, so a difference
            // in one cycle would also show in the later ones.
            CodecState plain = freshState(), cycled = freshState();
            int32_t counter = 0;
            // Up to three codewords at the end that do not fill a cycle are left out. The counter
            // starts at 0 and moves on by four per cycle, so each cycle starts at phase 0;
            // decodeCycle takes no counter.
            for (size_t pos = 0; pos + kCycleVectors <= cw.size(); pos += kCycleVectors) {
                double expected[kCycleSamples], got[kCycleSamples];
                Codeword cycle[kCycleVectors];
                for (int v = 0; v < kCycleVectors; ++v) {
                    cycle[v] = cw[pos + v];
                    ASSERT_EQ(decodeVector(plain, counter, cycle[v], expected + v * kVectorSize, limit),
                              DecodeResult::Ok);
                    counter = nextVectorCounter(counter);
                }
                decodeCycle(cycled, cycle, got, limit);
                // Comparing bytes is stricter than comparing values: 0.0 and -0.0 would count as
                // different.
                ASSERT_EQ(std::memcmp(expected, got, sizeof got), 0) << "cycle at vector " << pos;
                ASSERT_TRUE(sameState(plain, cycled)) << "cycle at vector " << pos;
            }
        }
    }
}

TEST(CycleDecoder, RunsOfCyclesMatchVectorByVector) {
    // Every run length, so that the next cycle's work done beside a cycle
    // is checked after every position in a run and at the run's end.
    for (const std::vector<int16_t>& cw : {fixtureCodewords("speech.cw"), fixtureCodewords("random.cw"), edgeCodewords()}) {
        for (int32_t cycles = 1; cycles <= kRunCycles; ++cycles) {
            for (int32_t limit : {0, 1}) {
                CodecState plain = freshState(), run = freshState();
                int32_t counter = 0;
                // A run is counted in cycles but the codewords in vectors: a run of 3 cycles takes
                // 12 codewords.
                const size_t step = static_cast<size_t>(cycles) * kCycleVectors;
                // At most the first 1600 codewords are used, and a rest shorter than a run is left
                // out: runs of 12 stop after 1596. The state goes on from run to run.
                for (size_t pos = 0; pos + step <= std::min(cw.size(), size_t{1600}); pos += step) {
                    double expected[kRunCycles * kCycleSamples], got[kRunCycles * kCycleSamples];
                    Codeword codewords[kRunCycles * kCycleVectors];
                    for (size_t v = 0; v < step; ++v) {
                        codewords[v] = cw[pos + v];
                        ASSERT_EQ(decodeVector(plain, counter, codewords[v], expected + v * kVectorSize, limit),
                                  DecodeResult::Ok);
                        counter = nextVectorCounter(counter);
                    }
                    decodeCycles(run, codewords, cycles, got, limit);
                    // Only the samples of this run are compared; the arrays are sized for the
                    // longest run, and their rest is uninitialized.
                    ASSERT_EQ(std::memcmp(expected, got, step * kVectorSize * sizeof(double)), 0)
                        << cycles << " cycles at vector " << pos;
                    ASSERT_TRUE(sameState(plain, run)) << cycles << " cycles at vector " << pos;
                }
            }
        }
    }
}

TEST(CycleDecoder, OutputSamplesRoundAsOneByOne) {
    // Halves both ways, the neighbours of halves, signed zeros, the 16-bit
    // limits and beyond, the clamp at 65536, values beyond 32 bits, NaN and
    // infinities (in codec scale: the file value divided by 8).
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994,
                                  -0.49999999999999994, 4095.0, -4095.0, 4095.9375, -4096.0, 4096.0625,
                                  -4096.0625, 8191.0, -8192.0, 65535.5, -65536.5, 1e10, -1e10,
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()};
    // The loop runs over a copy, because push_back on values may move its elements and would
    // invalidate the iterators.
    for (double v : std::vector<double>(values)) {
        // Each value is also taken as a file value and brought to codec scale, with its nearest
        // neighbour on either side: 0.5 becomes 0.0625, which scales back to exactly a half.
        values.push_back(v / kSignalScale);
        values.push_back(std::nextafter(v / kSignalScale, 1e300));
        values.push_back(std::nextafter(v / kSignalScale, -1e300));
    }
    uint64_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        // The unsigned product wraps around modulo 2^64, and the fixed seed gives the same values
        // in every run. The upper 53 bits divided by 2^53 lie in [0, 1), so the results lie in
        // [-5000, 5000), up to 40000 either way in file scale and thus on both sides of the 16-bit
        // limits.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        values.push_back((static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5) * 10000.0);
    }
    std::vector<int16_t> got(values.size());
    outputSamples(values.data(), static_cast<int32_t>(values.size()), got.data());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(got[i], outputSample(values[i])) << values[i];
}

TEST(CycleDecoder, StreamRunsMatchCodewordByCodeword) {
    std::vector<int16_t> cw = fixtureCodewords("speech.cw");
    cw.resize(1203);
    std::vector<int16_t> withIllegal = cw;
    // 1024 is the first value beyond the legal codewords 0 to 1023. Position 702 is 4 * 175 + 2,
    // inside a cycle, so the two codewords before it in that cycle must still be decoded.
    withIllegal[702] = 1024;
    struct Case {
        // Points to one of the two vectors above, which must outlive the cases.
        const std::vector<int16_t>* codewords;
        size_t skip;  // vectors decoded one by one first (the phase the run starts at)
        int32_t postfilter;
    };
    std::vector<Case> cases;
    for (size_t skip = 0; skip < 4; ++skip)
        for (int32_t pf : {0, 1}) {
            cases.push_back({&cw, skip, pf});
            cases.push_back({&withIllegal, skip, pf});
        }
    for (const Case& c : cases) {
        const std::vector<int16_t>& codewords = *c.codewords;
        DecoderStream plain, run;
        decoderInit(plain, c.postfilter);
        decoderInit(run, c.postfilter);
        // Both start as zeros, so the comparison of the whole vectors below also shows any sample
        // written behind an illegal codeword.
        std::vector<int16_t> expected(codewords.size() * kVectorSize, 0), got(expected.size(), 0);
        size_t expectedCount = 0;
        // Ends at the first codeword that is refused, so expectedCount is the number of vectors
        // decoded: 702 with the illegal codeword, otherwise 1203.
        for (; expectedCount < codewords.size(); ++expectedCount)
            if (decodeCodeword(plain, codewords[expectedCount], expected.data() + expectedCount * kVectorSize) !=
                DecodeResult::Ok)
                break;
        size_t done = 0;
        for (size_t v = 0; v < c.skip; ++v)
            ASSERT_EQ(decodeCodeword(run, codewords[v], got.data() + v * kVectorSize), DecodeResult::Ok);
        // The rest in uneven pieces, so that runs end at every phase.
        size_t pos = c.skip;
        // Some pieces are too short to hold a whole cycle. One round takes 99 vectors, which is 3
        // more than 24 cycles, so the next round meets each piece at another phase.
        const size_t pieces[] = {7, 1, 2, 13, 4, 3, 64, 5};
        for (int p = 0; pos < codewords.size(); ++p) {
            const size_t n = std::min(pieces[p % 8], codewords.size() - pos);
            std::vector<uint16_t> piece(codewords.begin() + static_cast<long>(pos),
                                        codewords.begin() + static_cast<long>(pos + n));
            // The result is the number of vectors decoded before an illegal codeword or the end of
            // the piece. Fewer than n means that the run has stopped, and the loop must stop too,
            // or it would offer the same codeword again.
            done = decodeLegalCodewords(run, piece.data(), n, got.data() + pos * kVectorSize);
            pos += done;
            if (done < n) break;
        }
        EXPECT_EQ(pos, expectedCount);
        EXPECT_EQ(got, expected) << "skip " << c.skip << " postfilter " << c.postfilter;
        EXPECT_TRUE(sameState(plain.codec, run.codec));
        // The counters must agree too, as the phase of the next vector depends on them; the run
        // with the illegal codeword must not have counted it.
        EXPECT_EQ(plain.vectorCounter, run.vectorCounter);
        EXPECT_EQ(std::memcmp(&plain.postfilter, &run.postfilter, sizeof plain.postfilter), 0);
    }
}

TEST(CycleDecoder, ScorerRunsMatchVectorByVector) {
    const std::vector<int16_t> x = readSamples(fixture("speech.raw"));
    std::vector<int16_t> speech = fixtureCodewords("speech.cw"), random = fixtureCodewords("random.cw");
    // The shortest input decides, up to 2001 vectors, which is 500 cycles and one more. More than
    // 1500 are needed for the illegal codeword set below.
    const size_t n = std::min({speech.size(), random.size(), x.size() / kVectorSize, size_t{2001}});
    speech.resize(n);
    random.resize(n);  // random codewords drive the output into its limits
    std::vector<int16_t> withIllegal = speech;
    withIllegal[1500] = 2000;
    int limitedCycles = 0;
    for (const std::vector<int16_t>* codewords : {&speech, &random, &withIllegal})
        for (size_t skip = 0; skip < 4; ++skip) {
            ScorerStream plain, run;
            scorerInit(plain);
            scorerInit(run);
            size_t expected = 0;
            for (; expected < n; ++expected)
                if (scoreVector(plain, x.data() + expected * kVectorSize, (*codewords)[expected]) != DecodeResult::Ok)
                    break;
            for (size_t v = 0; v < skip; ++v) scoreVector(run, x.data() + v * kVectorSize, (*codewords)[v]);
            const std::vector<uint16_t> rest(codewords->begin() + static_cast<long>(skip), codewords->end());
            // The count starts after the skipped vectors, so skip is added for the comparison:
            // with skip 3 and the illegal codeword at 1500, 1497 are scored here.
            const size_t done = scoreLegalVectors(run, x.data() + skip * kVectorSize, rest.data(), rest.size());
            EXPECT_EQ(skip + done, expected);
            // The sum is compared bit by bit, so the errors must be added in the same order as
            // vector by vector; a sum that is merely close fails.
            EXPECT_EQ(std::memcmp(&plain.dbSum, &run.dbSum, sizeof run.dbSum), 0);
            EXPECT_EQ(plain.count, run.count);
            EXPECT_EQ(plain.vectorCounter, run.vectorCounter);
            EXPECT_TRUE(sameState(plain.codec, run.codec));
        }
    // The fallback for cycles that need limiting is exercised.
    CodecState state = freshState();
    for (size_t pos = 0; pos + kCycleVectors <= n; pos += kCycleVectors) {
        double input[kCycleSamples], errors[kCycleVectors];
        Codeword cycle[kCycleVectors];
        // scoreCycle takes samples in codec scale, unlike the stream functions above, which get
        // the file samples.
        for (int k = 0; k < kCycleSamples; ++k) input[k] = x[pos * kVectorSize + k] / kSignalScale;
        for (int v = 0; v < kCycleVectors; ++v) cycle[v] = random[pos + v];
        // A false result means that the cycle was not scored because its output needs limiting.
        // Its four vectors are then scored singly from the same state, which relies on the refused
        // call leaving that state as it was.
        if (!scoreCycle(state, static_cast<int32_t>(pos), input, cycle, errors)) {
            ++limitedCycles;
            for (int v = 0; v < kCycleVectors; ++v)
                scoreCodeword(state, static_cast<int32_t>(pos) + v, input + v * kVectorSize, cycle[v], errors[v]);
        }
    }
    // Without at least one such cycle, the comparisons with random codewords would not have
    // reached the fallback.
    EXPECT_GT(limitedCycles, 0);
}

}  // namespace
