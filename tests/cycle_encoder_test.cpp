// The encoder's whole cycles (encodeCycles: the synthesis filter's recursion
// run in pieces beside the first two vectors' searches) against the search
// vector by vector (encodeSamples): the same codewords and the same stream
// record, for calls that start and end at every phase of a cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cycle_encoder.h"
#include "streams.h"
#include "test_support.h"

using namespace celpkit;

namespace {

EncoderStream freshStream() {
    EncoderStream s;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    encoderInit(s);
    return s;
}

}  // namespace

TEST(CycleEncoder, WholeCyclesEncodeAsVectorByVector) {
    // Signals: speech, loud clipped speech, silence (the analysis's guard
    // stops the recursion), a full-scale square and noise. Calls of these
    // lengths in turn, so that they start and end at every phase and some
    // hold no whole cycle.
    const std::vector<std::vector<size_t>> splits = {
        {1203}, {1, 1202}, {2, 3, 1198}, {3, 4, 5, 6, 7, 1178}, {0, 11, 2, 1, 600, 589},
    };
    for (int kind = 0; kind <= 4; ++kind) {
        const size_t vectors = 1203;
        const std::vector<int16_t> x = testsupport::testSignal(kind, vectors * kVectorSize);
        EncoderStream plain = freshStream();
        std::vector<int16_t> expected(vectors);
        for (size_t v = 0; v < vectors; ++v) {
            Codeword cw;
            encodeSamples(plain, x.data() + v * kVectorSize, cw);
            expected[v] = static_cast<int16_t>(cw);
        }
        for (const auto& split : splits) {
            SCOPED_TRACE(testing::Message() << "signal " << kind << ", first call of " << split[0] << " vectors");
            EncoderStream cycles = freshStream();
            std::vector<int16_t> got(vectors, -1);
            size_t done = 0;
            for (size_t count : split) {
                encodeCycles(cycles, x.data() + done * kVectorSize, count, got.data() + done);
                done += count;
                // Between calls the record is the one vector by vector leaves.
                EncoderStream partial = freshStream();
                for (size_t v = 0; v < done; ++v) {
                    Codeword cw;
                    encodeSamples(partial, x.data() + v * kVectorSize, cw);
                }
                ASSERT_EQ(0, std::memcmp(&partial, &cycles, sizeof partial)) << "after " << done << " vectors";
            }
            ASSERT_EQ(done, vectors);
            EXPECT_EQ(expected, got);
        }
    }
}
