// Streams coded side by side (encodeVectorsGroup) against each stream coded
// alone (encodeVectors): the same codewords and the same stream records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream_group_encoder.h"
#include "streams.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::fixture;
using testsupport::readSamples;

namespace {

std::vector<int16_t> signalOf(int kind, size_t vectors) { return testsupport::testSignal(kind, vectors * kVectorSize); }

EncoderStream freshStream() {
    EncoderStream s;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    encoderInit(s);
    return s;
}

// The streams of `kinds` coded alone and side by side, the group in two
// calls (the first of `split` vectors); stream j first coded alone for
// lead[j] vectors (streams in different phases are coded one after another).
void expectGroupEqualsAlone(const std::vector<int>& kinds, size_t vectors, size_t split,
                            const std::vector<size_t>& lead = {}) {
    const int n = static_cast<int>(kinds.size());
    std::vector<std::vector<int16_t>> x, alone(n, std::vector<int16_t>(vectors)), group(n, std::vector<int16_t>(vectors));
    for (int kind : kinds) x.push_back(signalOf(kind, vectors + 64));
    std::vector<EncoderStream> a(n), g(n);
    for (int j = 0; j < n; ++j) {
        a[j] = freshStream();
        g[j] = freshStream();
        const size_t first = lead.empty() ? 0 : lead[j];
        std::vector<int16_t> ahead(first + 1);
        encodeVectors(a[j], x[j].data(), first, ahead.data());
        encodeVectors(g[j], x[j].data(), first, ahead.data());
        x[j].erase(x[j].begin(), x[j].begin() + static_cast<long>(first * kVectorSize));
        encodeVectors(a[j], x[j].data(), vectors, alone[j].data());
    }
    // In two calls, the first of `split` vectors.
    for (int call = 0; call < 2; ++call) {
        const size_t from = call == 0 ? 0 : split;
        const size_t count = call == 0 ? split : vectors - split;
        EncoderStream* sp[4];
        const int16_t* xp[4];
        int16_t* cp[4];
        for (int j = 0; j < n; ++j) {
            sp[j] = &g[j];
            xp[j] = x[j].data() + from * kVectorSize;
            cp[j] = group[j].data() + from;
        }
        encodeVectorsGroup(sp, n, xp, count, cp);
    }
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(alone[j], group[j]) << "stream " << j << " of " << n;
        EXPECT_EQ(0, std::memcmp(&a[j], &g[j], sizeof a[j])) << "record of stream " << j << " of " << n;
    }
}

TEST(StreamGroupEncoder, SideBySideEqualsEachAlone) {
    const std::vector<std::vector<int>> groups = {
        {0, 1}, {2, 0}, {3, 4}, {0, 2, 3, 4}, {1, 5, 0, 2}, {0, 0},
    };
    for (const auto& kinds : groups)
        for (size_t split : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{401}}) {
            SCOPED_TRACE(testing::Message() << "group of " << kinds.size() << ", split " << split);
            expectGroupEqualsAlone(kinds, 1203, split);
        }
}

TEST(StreamGroupEncoder, StreamsStartedAtOtherTimes) {
    // All in one phase, mid-cycle: side by side; in different phases: one
    // after another. Either way each as alone.
    const std::vector<std::vector<size_t>> leads = {{2, 6, 10, 2}, {1, 0, 3, 2}, {4, 4, 5, 4}, {7, 3}};
    for (const auto& lead : leads) {
        SCOPED_TRACE(testing::Message() << lead.size() << " streams led by " << lead[0] << ", " << lead[1]);
        const std::vector<int> kinds = lead.size() == 2 ? std::vector<int>{0, 4} : std::vector<int>{0, 1, 3, 4};
        expectGroupEqualsAlone(kinds, 803, 5, lead);
    }
}

}  // namespace
