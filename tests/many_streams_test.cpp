// Many streams on many threads at once, started together so that their first
// calls into the codec (and its choice of kernel forms) race: each stream's
// result must be what it is alone. The ThreadSanitizer build of scripts/test
// runs these.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "codec.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::fixture;
using testsupport::readSamples;

namespace {

constexpr size_t kVectors = 1500;
constexpr int kThreads = 24;

std::vector<std::array<double, kVectorSize>> inputVectors() {
    const auto samples = readSamples(fixture("speech.raw"));
    std::vector<std::array<double, kVectorSize>> out(kVectors);
    for (size_t v = 0; v < kVectors; ++v)
        for (int k = 0; k < kVectorSize; ++k) out[v][k] = samples[v * kVectorSize + k] / 8.0;
    return out;
}

// What one stream computes: codewords of the fast search, decoded samples,
// or the weighted errors of the reference codewords.
std::vector<double> runStream(int kind, const std::vector<std::array<double, kVectorSize>>& input,
                              const std::vector<int16_t>& codewords) {
    CodecState state;
    int32_t counter;
    codecInit(state, counter);
    FastSearchCache cache;
    cache.valid = 0;
    std::vector<double> out;
    for (size_t v = 0; v < kVectors; ++v) {
        if (kind == 0) {
            Codeword cw;
            encodeVectorFast(state, cache, counter, input[v].data(), cw);
            out.push_back(cw);
        } else if (kind == 1) {
            double decoded[kVectorSize];
            decodeVector(state, counter, codewords[v], decoded, 1);
            out.insert(out.end(), decoded, decoded + kVectorSize);
        } else {
            double error;
            scoreCodeword(state, counter, input[v].data(), codewords[v], error);
            out.push_back(error);
        }
        counter = nextVectorCounter(counter);
    }
    return out;
}

TEST(ManyStreams, ThreadsStartedTogetherGiveTheResultsOfSingleStreams) {
    const auto input = inputVectors();
    const auto codewords = readSamples(fixture("speech.cw"));
    ASSERT_GE(codewords.size(), kVectors);
    std::vector<std::vector<double>> results(kThreads);
    {
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = runStream(i % 3, input, codewords);
            });
        for (auto& t : threads) t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(testing::Message() << "thread " << i);
        if (i % 3 == 0) {
            for (size_t v = 0; v < kVectors; ++v) ASSERT_EQ(results[i][v], codewords[v]) << "vector " << v;
        } else {
            const std::vector<double> alone = runStream(i % 3, input, codewords);
            ASSERT_EQ(results[i].size(), alone.size());
            EXPECT_EQ(std::memcmp(results[i].data(), alone.data(), alone.size() * sizeof(double)), 0);
        }
    }
}

}  // namespace
