// celpkit_encode_streams against celpkit_encoder_encode on a fresh encoder
// for each stream: speech, silence, full-scale squares and noise, of
// different lengths (none, shorter than a cycle, not whole cycles), more
// streams than are coded side by side, so that streams take the places of
// ended ones at every phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "celpkit/celpkit.h"
#include "celpkit/celpkit.hpp"
#include "test_support.h"

using testsupport::fixture;
using testsupport::readSamples;

namespace {

std::vector<int16_t> signalOf(int kind, size_t vectors) {
    const size_t n = vectors * CELPKIT_VECTOR_SIZE;
    std::vector<int16_t> x(n);
    static const auto speech = readSamples(fixture("speech.raw"));
    switch (kind % 5) {
        case 0:  // the speech fixture from a place of its own
            for (size_t i = 0; i < n; ++i) x[i] = speech[(i + 977 * static_cast<size_t>(kind)) % speech.size()];
            break;
        case 1:  // silence
            break;
        case 2:  // full-scale square, 20 samples a half period
            for (size_t i = 0; i < n; ++i) x[i] = (i / 20) % 2 == 0 ? 32767 : -32768;
            break;
        case 3: {  // full-scale noise
            std::mt19937 rng(static_cast<uint32_t>(kind));
            std::uniform_int_distribution<int> d(-32768, 32767);
            for (auto& v : x) v = static_cast<int16_t>(d(rng));
            break;
        }
        default:  // speech played eight times louder, clipped
            for (size_t i = 0; i < n; ++i)
                x[i] = static_cast<int16_t>(std::clamp(8 * speech[(i + 31 * static_cast<size_t>(kind)) % speech.size()],
                                                       -32768, 32767));
    }
    return x;
}

std::vector<uint16_t> encodedAlone(const std::vector<int16_t>& x, size_t vectors) {
    std::vector<uint16_t> cw(vectors);
    if (vectors == 0) return cw;
    celpkit_encoder* enc = celpkit_encoder_create();
    EXPECT_EQ(CELPKIT_OK, celpkit_encoder_encode(enc, x.data(), vectors, cw.data()));
    celpkit_encoder_destroy(enc);
    return cw;
}

void expectStreamsAsAlone(const std::vector<size_t>& lengths) {
    const size_t n = lengths.size();
    std::vector<std::vector<int16_t>> x(n);
    std::vector<std::vector<uint16_t>> cw(n);
    std::vector<const int16_t*> xp(n);
    std::vector<uint16_t*> cp(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = signalOf(static_cast<int>(i), lengths[i]);
        cw[i].assign(lengths[i], 0xffff);
        xp[i] = lengths[i] > 0 ? x[i].data() : nullptr;
        cp[i] = lengths[i] > 0 ? cw[i].data() : nullptr;
    }
    ASSERT_EQ(CELPKIT_OK, celpkit_encode_streams(n, xp.data(), lengths.data(), cp.data()));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(encodedAlone(x[i], lengths[i]), cw[i]) << "stream " << i;
}

TEST(EncodeStreams, EachStreamAsEncodedAlone) {
    const std::vector<std::vector<size_t>> cases = {
        {800},                                          // one stream
        {600, 600},                                     // two of one length
        {0, 417, 1, 1203, 4},                           // an empty one and lengths at every phase
        {1203, 1202, 1201, 1200, 3, 2, 1, 0, 5, 6, 7},  // more streams than a group, ending at every phase
        {2, 903, 8, 1, 1600, 0, 0, 333, 50, 51, 4, 1},  // short ones taking places mid-way
    };
    for (const auto& lengths : cases) {
        SCOPED_TRACE(testing::Message() << lengths.size() << " streams, the first of " << lengths[0] << " vectors");
        expectStreamsAsAlone(lengths);
    }
}

TEST(EncodeStreams, ArgumentsChecked) {
    const std::vector<int16_t> x(50, 100);
    std::vector<uint16_t> cw(10, 0xffff);
    const int16_t* xp[2] = {x.data(), nullptr};
    uint16_t* cp[2] = {cw.data(), nullptr};
    size_t counts[2] = {10, 0};
    EXPECT_EQ(CELPKIT_OK, celpkit_encode_streams(0, nullptr, nullptr, nullptr));
    EXPECT_EQ(CELPKIT_OK, celpkit_encode_streams(2, xp, counts, cp));  // the empty stream's pointers are not read
    EXPECT_EQ(encodedAlone(x, 10), cw);
    counts[1] = 1;
    cw.assign(10, 0xffff);
    EXPECT_EQ(CELPKIT_ERR_NULL_POINTER, celpkit_encode_streams(2, xp, counts, cp));
    EXPECT_EQ(std::vector<uint16_t>(10, 0xffff), cw);  // nothing encoded
    EXPECT_EQ(CELPKIT_ERR_NULL_POINTER, celpkit_encode_streams(2, nullptr, counts, cp));
    EXPECT_EQ(CELPKIT_ERR_NULL_POINTER, celpkit_encode_streams(2, xp, nullptr, cp));
    EXPECT_EQ(CELPKIT_ERR_NULL_POINTER, celpkit_encode_streams(2, xp, counts, nullptr));
}

TEST(EncodeStreams, CppLayerCodesTheWholeVectorsOfEachStream) {
    // Sample counts that are not whole vectors: the rest is not coded.
    std::vector<std::vector<int16_t>> streams;
    for (size_t samples : {size_t{0}, size_t{4}, size_t{5}, size_t{2003}, size_t{6001}, size_t{17}})
        streams.push_back(signalOf(static_cast<int>(streams.size()), (samples + 4) / 5));
    for (size_t i = 0; i < streams.size(); ++i) streams[i].resize(std::vector<size_t>{0, 4, 5, 2003, 6001, 17}[i]);
    const auto got = celpkit::encodeStreams(streams);
    ASSERT_EQ(streams.size(), got.size());
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_EQ(encodedAlone(streams[i], streams[i].size() / CELPKIT_VECTOR_SIZE), got[i]) << "stream " << i;
}

}  // namespace
