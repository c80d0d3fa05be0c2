// Lost vectors through the C interface: with no loss the decoder gives the
// reference files bit for bit; received vectors after a loss are decoded
// exactly as a decoder in the same state decodes them; the concealment
// continues the speech, fades a long loss to silence, and is deterministic
// (including a copied record); loss patterns from text and from the models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "celpkit/celpkit.h"
#include "celpkit/celpkit.hpp"
#include "test_support.h"

using testsupport::fixture;
using testsupport::readSamples;

namespace {

std::vector<uint16_t> codewordsOf(const std::string& name) {
    const std::vector<int16_t> raw = readSamples(fixture(name));
    return std::vector<uint16_t>(raw.begin(), raw.end());
}

struct Decoder {
    explicit Decoder(int postfilter) : d(celpkit_decoder_create(postfilter)) {}
    ~Decoder() { celpkit_decoder_destroy(d); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    celpkit_decoder* d;
};

std::vector<int16_t> decodeWithLoss(const std::vector<uint16_t>& codewords, const std::vector<uint8_t>& lost,
                                    int postfilter) {
    Decoder decoder(postfilter);
    std::vector<int16_t> out(codewords.size() * CELPKIT_VECTOR_SIZE);
    size_t decoded = 0;
    EXPECT_EQ(celpkit_decoder_decode_with_loss(decoder.d, codewords.data(), lost.data(), codewords.size(),
                                               out.data(), &decoded),
              CELPKIT_OK);
    EXPECT_EQ(decoded, codewords.size());
    EXPECT_EQ(celpkit_decoder_vectors(decoder.d), codewords.size());
    return out;
}

std::vector<uint8_t> simulated(double rate, double burst, uint64_t seed, size_t vectorsPerPacket, size_t count) {
    celpkit_loss_model* model = celpkit_loss_model_create(rate, burst, seed, vectorsPerPacket);
    EXPECT_NE(model, nullptr);
    std::vector<uint8_t> lost(count);
    EXPECT_EQ(celpkit_loss_model_fill(model, count, lost.data()), CELPKIT_OK);
    celpkit_loss_model_destroy(model);
    return lost;
}

double energy(const int16_t* x, size_t n) {
    double e = 0.0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

double errorEnergy(const int16_t* x, const int16_t* y, size_t n) {
    double e = 0.0;
    for (size_t i = 0; i < n; ++i) e += (static_cast<double>(x[i]) - y[i]) * (static_cast<double>(x[i]) - y[i]);
    return e;
}

// FNV-1a over the samples' bytes, low byte first.
uint64_t fingerprint(const std::vector<int16_t>& samples) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (int16_t s : samples) {
        const uint16_t u = static_cast<uint16_t>(s);
        for (int b = 0; b < 2; ++b) {
            h ^= (u >> (8 * b)) & 0xffu;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

}  // namespace

TEST(LossConcealment, WithoutLossTheReferenceFilesBitForBit) {
    for (const char* stream : {"speech", "random"}) {
        const std::vector<uint16_t> codewords = codewordsOf(std::string(stream) + ".cw");
        for (int postfilter : {0, 1}) {
            const std::vector<int16_t> want =
                readSamples(fixture(std::string(stream) + ".pf" + std::to_string(postfilter) + ".raw"));
            std::vector<int16_t> got = decodeWithLoss(codewords, std::vector<uint8_t>(codewords.size(), 0), postfilter);
            got.resize(want.size());  // the reference files keep whole blocks only
            EXPECT_TRUE(got == want) << stream << " postfilter " << postfilter;
        }
    }
}

TEST(LossConcealment, ReceivedVectorsDecodeAsFromTheSameState) {
    // Vector by vector with conceal_vector and decode_vector, checking at each
    // received vector that a copy of the record decodes it the same way with
    // the ordinary call: the loss path adds nothing to received vectors. The
    // patterns (packets of 16, 1 and 3 vectors) leave stretches of received
    // vectors of many lengths starting on every phase, which the whole call
    // decodes in runs of whole cycles where it can.
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    struct Pattern {
        double rate, burst;
        uint64_t seed;
        size_t vectorsPerPacket;
        int postfilter;
    };
    for (const Pattern& p : {Pattern{0.1, 2.0, 5, 16, 0}, Pattern{0.1, 2.0, 5, 16, 1}, Pattern{0.2, 1.0, 7, 1, 1},
                             Pattern{0.15, 3.0, 9, 3, 0}}) {
        const std::vector<uint8_t> lost = simulated(p.rate, p.burst, p.seed, p.vectorsPerPacket, codewords.size());
        const int postfilter = p.postfilter;
        const std::vector<int16_t> whole = decodeWithLoss(codewords, lost, postfilter);
        Decoder decoder(postfilter);
        std::vector<unsigned char> copy(celpkit_decoder_size());
        auto* twin = reinterpret_cast<celpkit_decoder*>(copy.data());
        for (size_t v = 0; v < codewords.size(); ++v) {
            int16_t samples[CELPKIT_VECTOR_SIZE];
            if (lost[v] != 0) {
                ASSERT_EQ(celpkit_decoder_conceal_vector(decoder.d, samples), CELPKIT_OK);
            } else {
                std::memcpy(copy.data(), decoder.d, copy.size());
                int16_t plain[CELPKIT_VECTOR_SIZE];
                ASSERT_EQ(celpkit_decoder_decode(twin, &codewords[v], 1, plain, nullptr), CELPKIT_OK);
                ASSERT_EQ(celpkit_decoder_decode_vector(decoder.d, codewords[v], samples), CELPKIT_OK);
                ASSERT_EQ(std::memcmp(samples, plain, sizeof samples), 0) << "vector " << v;
            }
            ASSERT_EQ(std::memcmp(samples, &whole[v * CELPKIT_VECTOR_SIZE], sizeof samples), 0)
                << "vector " << v << ", packets of " << p.vectorsPerPacket << ", postfilter " << postfilter;
        }
    }
}

TEST(LossConcealment, DeterministicAndTheRecordMovesWithItsState) {
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    const std::vector<uint8_t> lost = simulated(0.2, 3.0, 99, 32, codewords.size());
    const std::vector<int16_t> first = decodeWithLoss(codewords, lost, 1);
    EXPECT_TRUE(first == decodeWithLoss(codewords, lost, 1));

    // Stop in the middle of a loss, move the record elsewhere, go on there.
    size_t cut = 0;
    for (size_t v = 1000; v < lost.size(); ++v)
        if (lost[v] != 0 && lost[v - 1] != 0) {
            cut = v;
            break;
        }
    ASSERT_GT(cut, 0u);
    std::vector<unsigned char> a(celpkit_decoder_size()), b(celpkit_decoder_size());
    auto* da = reinterpret_cast<celpkit_decoder*>(a.data());
    ASSERT_EQ(celpkit_decoder_init(da, 1), CELPKIT_OK);
    std::vector<int16_t> out(codewords.size() * CELPKIT_VECTOR_SIZE);
    ASSERT_EQ(celpkit_decoder_decode_with_loss(da, codewords.data(), lost.data(), cut, out.data(), nullptr), CELPKIT_OK);
    std::memcpy(b.data(), a.data(), a.size());
    std::memset(a.data(), 0x5a, a.size());
    auto* db = reinterpret_cast<celpkit_decoder*>(b.data());
    ASSERT_EQ(celpkit_decoder_decode_with_loss(db, codewords.data() + cut, lost.data() + cut, codewords.size() - cut,
                                               out.data() + cut * CELPKIT_VECTOR_SIZE, nullptr),
              CELPKIT_OK);
    EXPECT_TRUE(out == first);
}

TEST(LossConcealment, SameBitsOnEveryMachine) {
    // The concealed stream of a fixed pattern, as a fingerprint: a build or
    // machine that computes any sample differently fails here.
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    const std::vector<uint8_t> lost = simulated(0.1, 3.0, 2026, 16, codewords.size());
    EXPECT_EQ(fingerprint(decodeWithLoss(codewords, lost, 0)), 0x048d0439396272dfull);
    EXPECT_EQ(fingerprint(decodeWithLoss(codewords, lost, 1)), 0x5268d0be5a7b2dacull);
}

// The codeword of the least excitation energy: the first vector of a
// stream decodes to its codeword's scaled excitation (gain 1, no filter).
uint16_t quietestCodeword() {
    uint16_t best = 0;
    double bestEnergy = 1e300;
    for (uint16_t cw = 0; cw < CELPKIT_CODEWORD_COUNT; ++cw) {
        Decoder decoder(0);
        int16_t samples[CELPKIT_VECTOR_SIZE];
        EXPECT_EQ(celpkit_decoder_decode_vector(decoder.d, cw, samples), CELPKIT_OK);
        const double e = energy(samples, CELPKIT_VECTOR_SIZE);
        if (e < bestEnergy) {
            bestEnergy = e;
            best = cw;
        }
    }
    return best;
}

TEST(LossConcealment, CloserToTheLosslessDecodeThanPlainFilling) {
    // Through the same patterns, the concealed stream is nearer to the
    // lossless decode than the stream with lost vectors decoded from the
    // quietest codeword or from the last received one in the 20 ms after
    // each loss (where the plain ways leave the decoder's predictors far
    // off), and nearer than repeating inside the losses; inside the losses it
    // is nearer than silence itself (error below the signal), and it carries
    // sound.
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    const std::vector<int16_t> lossless = decodeWithLoss(codewords, std::vector<uint8_t>(codewords.size(), 0), 0);
    const uint16_t quiet = quietestCodeword();
    for (const double burst : {0.0, 3.0}) {
        const std::vector<uint8_t> lost = simulated(0.05, burst, 7, 16, codewords.size());
        std::vector<uint16_t> silence = codewords, repeat = codewords;
        uint16_t last = quiet;
        for (size_t v = 0; v < codewords.size(); ++v) {
            if (lost[v] == 0) last = codewords[v];
            silence[v] = lost[v] != 0 ? quiet : codewords[v];
            repeat[v] = lost[v] != 0 ? last : codewords[v];
        }
        const std::vector<uint8_t> none(codewords.size(), 0);
        const std::vector<int16_t> outs[3] = {decodeWithLoss(codewords, lost, 0), decodeWithLoss(silence, none, 0),
                                              decodeWithLoss(repeat, none, 0)};
        double reference = 0.0, produced = 0.0, inside[3] = {}, after[3] = {};
        size_t sinceLoss = 1000;
        for (size_t v = 0; v < codewords.size(); ++v) {
            sinceLoss = lost[v] != 0 ? 0 : sinceLoss + 1;
            const int16_t* x = &lossless[v * CELPKIT_VECTOR_SIZE];
            if (lost[v] != 0) {
                reference += energy(x, CELPKIT_VECTOR_SIZE);
                produced += energy(&outs[0][v * CELPKIT_VECTOR_SIZE], CELPKIT_VECTOR_SIZE);
            }
            for (int s = 0; s < 3; ++s) {
                const double e = errorEnergy(x, &outs[s][v * CELPKIT_VECTOR_SIZE], CELPKIT_VECTOR_SIZE);
                if (lost[v] != 0) inside[s] += e;
                else if (sinceLoss <= 32) after[s] += e;
            }
        }
        ASSERT_GT(reference, 0.0);
        EXPECT_LT(inside[0], reference) << burst;
        EXPECT_GT(produced, 0.3 * reference) << burst;
        EXPECT_LT(inside[0], inside[2]) << burst;
        for (int s = 1; s < 3; ++s) EXPECT_LT(after[0], after[s]) << burst << " strategy " << s;
    }
}

TEST(LossConcealment, LongLossFadesToSilenceAndRecovers) {
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    std::vector<uint8_t> lost(codewords.size(), 0);
    const size_t start = 4000, length = 400;  // 250 ms
    for (size_t v = start; v < start + length; ++v) lost[v] = 1;
    const std::vector<int16_t> out = decodeWithLoss(codewords, lost, 1);
    const std::vector<int16_t> lossless = decodeWithLoss(codewords, std::vector<uint8_t>(codewords.size(), 0), 1);
    const auto at = [&](size_t v) { return &out[v * CELPKIT_VECTOR_SIZE]; };
    // The first 10 ms of the loss carry sound, the last 50 ms none.
    EXPECT_GT(energy(at(start), 16 * CELPKIT_VECTOR_SIZE), 0.0);
    EXPECT_EQ(energy(at(start + length - 80), 80 * CELPKIT_VECTOR_SIZE), 0.0);
    // A second after the loss the output agrees with the lossless decode again.
    const size_t later = start + length + 1600;
    const double e = errorEnergy(at(later), &lossless[later * CELPKIT_VECTOR_SIZE], 1600 * CELPKIT_VECTOR_SIZE);
    EXPECT_LT(e, 1e-3 * energy(&lossless[later * CELPKIT_VECTOR_SIZE], 1600 * CELPKIT_VECTOR_SIZE));
}

TEST(LossConcealment, IllegalCodewordsOnlyWhereReceived) {
    std::vector<uint16_t> codewords = codewordsOf("random.cw");
    std::vector<uint8_t> lost(codewords.size(), 0);
    codewords[10] = 4000;  // lost: never looked at
    lost[10] = 1;
    const std::vector<int16_t> whole = decodeWithLoss(codewords, lost, 0);
    codewords[20] = 1024;  // received: stops there, nothing of it written
    Decoder decoder(0);
    std::vector<int16_t> out(codewords.size() * CELPKIT_VECTOR_SIZE, 0x1234);
    size_t decoded = 99;
    EXPECT_EQ(celpkit_decoder_decode_with_loss(decoder.d, codewords.data(), lost.data(), codewords.size(), out.data(),
                                               &decoded),
              CELPKIT_ERR_ILLEGAL_CODEWORD);
    EXPECT_EQ(decoded, 20u);
    EXPECT_EQ(celpkit_decoder_vectors(decoder.d), 20u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, whole.begin()));
    EXPECT_EQ(out[100], 0x1234);
    // The decoder goes on from there as if the bad codeword had not come.
    codewords[20] = codewordsOf("random.cw")[20];
    ASSERT_EQ(celpkit_decoder_decode_with_loss(decoder.d, codewords.data() + 20, lost.data() + 20, codewords.size() - 20,
                                               out.data() + 100, nullptr),
              CELPKIT_OK);
    EXPECT_TRUE(out == whole);
}

TEST(LossConcealment, BadArguments) {
    Decoder decoder(0);
    const uint16_t cw[1] = {0};
    const uint8_t lost[1] = {1};
    int16_t out[CELPKIT_VECTOR_SIZE];
    EXPECT_EQ(celpkit_decoder_conceal_vector(nullptr, out), CELPKIT_ERR_NULL_POINTER);
    EXPECT_EQ(celpkit_decoder_conceal_vector(decoder.d, nullptr), CELPKIT_ERR_NULL_POINTER);
    EXPECT_EQ(celpkit_decoder_decode_with_loss(decoder.d, cw, lost, 0, out, nullptr), CELPKIT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(celpkit_decoder_decode_with_loss(decoder.d, cw, nullptr, 1, out, nullptr), CELPKIT_ERR_NULL_POINTER);
    std::vector<unsigned char> raw(celpkit_decoder_size(), 0);
    EXPECT_EQ(celpkit_decoder_conceal_vector(reinterpret_cast<celpkit_decoder*>(raw.data()), out),
              CELPKIT_ERR_NOT_INITIALIZED);
    EXPECT_EQ(celpkit_decoder_vectors(decoder.d), 0u);
}

TEST(LossPattern, PacketDurations) {
    const struct { double ms; int status; size_t vectors; } cases[] = {
        {2.5, CELPKIT_OK, 4}, {5, CELPKIT_OK, 8}, {10, CELPKIT_OK, 16}, {20, CELPKIT_OK, 32}, {30, CELPKIT_OK, 48},
        {0.625, CELPKIT_OK, 1}, {3, CELPKIT_ERR_BAD_ARGUMENT, 0}, {0, CELPKIT_ERR_BAD_ARGUMENT, 0},
        {-10, CELPKIT_ERR_BAD_ARGUMENT, 0}, {NAN, CELPKIT_ERR_BAD_ARGUMENT, 0}, {INFINITY, CELPKIT_ERR_BAD_ARGUMENT, 0},
    };
    for (const auto& c : cases) {
        size_t vectors = 0;
        EXPECT_EQ(celpkit_packet_vectors(c.ms, &vectors), c.status) << c.ms;
        if (c.status == CELPKIT_OK) {
            EXPECT_EQ(vectors, c.vectors) << c.ms;
        }
    }
}

TEST(LossPattern, Text) {
    const struct { std::string text; int status; std::vector<uint8_t> packets; size_t offset; } cases[] = {
        {"0 1\n1\t0\r\n", CELPKIT_OK, {0, 1, 1, 0}, 0},
        {"1", CELPKIT_OK, {1}, 0},
        {"0011 0x1", CELPKIT_ERR_BAD_ARGUMENT, {}, 6},
        {"01,10", CELPKIT_ERR_BAD_ARGUMENT, {}, 2},
        {"2", CELPKIT_ERR_BAD_ARGUMENT, {}, 0},
        {" \n\t", CELPKIT_ERR_BAD_ARGUMENT, {}, 3},
        {"", CELPKIT_ERR_BAD_ARGUMENT, {}, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> packets(8, 7);
        size_t count = 0, offset = 99;
        EXPECT_EQ(celpkit_loss_pattern_parse(c.text.data(), c.text.size(), packets.data(), packets.size(), &count,
                                             &offset),
                  c.status)
            << c.text;
        if (c.status == CELPKIT_OK) {
            packets.resize(count);
            EXPECT_EQ(packets, c.packets) << c.text;
        } else {
            EXPECT_EQ(offset, c.offset) << c.text;
        }
    }
    // Counting first, with no room at all.
    size_t count = 0;
    EXPECT_EQ(celpkit_loss_pattern_parse("1 0 1 1", 7, nullptr, 0, &count, nullptr), CELPKIT_OK);
    EXPECT_EQ(count, 4u);
}

TEST(LossPattern, ExpandRepeatsThePatternAndTakesPieces) {
    const uint8_t packets[3] = {0, 1, 0};
    std::vector<uint8_t> whole(40);
    ASSERT_EQ(celpkit_loss_pattern_expand(packets, 3, 4, 0, whole.size(), whole.data()), CELPKIT_OK);
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i], (i / 4) % 3 == 1 ? 1 : 0) << i;
    std::vector<uint8_t> piece(13);
    ASSERT_EQ(celpkit_loss_pattern_expand(packets, 3, 4, 7, piece.size(), piece.data()), CELPKIT_OK);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + 7));
    EXPECT_EQ(celpkit_loss_pattern_expand(packets, 0, 4, 0, 1, piece.data()), CELPKIT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(celpkit_loss_pattern_expand(packets, 3, 0, 0, 1, piece.data()), CELPKIT_ERR_BAD_ARGUMENT);
}

TEST(LossPattern, SimulatedModels) {
    // Long runs: the loss rate and the mean burst length come out as asked;
    // rate 0 and 1 are exact; a packet straddling two fills keeps one value.
    const size_t packets = 400000;
    const struct { double rate, burst, meanBurst; } cases[] = {
        {0.1, 0.0, 1.0 / 0.9}, {0.03, 0.0, 1.0 / 0.97}, {0.1, 3.0, 3.0}, {0.2, 2.0, 2.0}, {0.5, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> lost = simulated(c.rate, c.burst, 42, 1, packets);
        size_t count = 0, bursts = 0;
        for (size_t i = 0; i < packets; ++i) {
            count += lost[i];
            if (lost[i] != 0 && (i == 0 || lost[i - 1] == 0)) ++bursts;
        }
        EXPECT_NEAR(static_cast<double>(count) / packets, c.rate, 0.004) << c.rate << " " << c.burst;
        EXPECT_NEAR(static_cast<double>(count) / bursts, c.meanBurst, 0.05 * c.meanBurst) << c.rate << " " << c.burst;
    }
    for (uint8_t v : simulated(0.0, 0.0, 1, 16, 1000)) EXPECT_EQ(v, 0);
    for (uint8_t v : simulated(0.0, 4.0, 1, 16, 1000)) EXPECT_EQ(v, 0);
    for (uint8_t v : simulated(1.0, 0.0, 1, 16, 1000)) EXPECT_EQ(v, 1);

    const std::vector<uint8_t> once = simulated(0.3, 2.0, 11, 16, 1000);
    celpkit_loss_model* model = celpkit_loss_model_create(0.3, 2.0, 11, 16);
    std::vector<uint8_t> pieces(1000);
    size_t at = 0;
    for (size_t step : {7, 16, 1, 100, 876}) {
        ASSERT_EQ(celpkit_loss_model_fill(model, step, pieces.data() + at), CELPKIT_OK);
        at += step;
    }
    celpkit_loss_model_destroy(model);
    EXPECT_TRUE(pieces == once);
    for (size_t i = 0; i < once.size(); ++i) EXPECT_EQ(once[i], once[i / 16 * 16]) << i;
}

TEST(LossPattern, DefinedRandomNumbers) {
    // With seed 0 and one vector per packet at rate 0.5, packet i is lost
    // exactly when the top 53 bits of splitmix64's i-th draw from seed 0,
    // over 2^53, are below 0.5: when its top bit is 0. The first draws of
    // splitmix64 from 0 are e220a8397b1dcdaf, 6e789e6aa1b965f4,
    // 06c45d188009454f, f88bb8a8724c81ec, 1b39896a51a8749b.
    const std::vector<uint8_t> lost = simulated(0.5, 0.0, 0, 1, 5);
    EXPECT_EQ(lost, (std::vector<uint8_t>{0, 1, 1, 0, 1}));
}

TEST(LossPattern, ModelArguments) {
    const struct { double rate, burst; size_t vpp; } bad[] = {
        {-0.1, 0, 16}, {1.1, 0, 16}, {NAN, 0, 16}, {0.1, 0.5, 16}, {0.1, -1, 16}, {0.6, 1.0, 16},
        {1.0, 3.0, 16}, {0.1, INFINITY, 16}, {0.1, 0, 0},
    };
    std::vector<unsigned char> raw(celpkit_loss_model_size(), 0);
    auto* model = reinterpret_cast<celpkit_loss_model*>(raw.data());
    for (const auto& c : bad) {
        EXPECT_EQ(celpkit_loss_model_init(model, c.rate, c.burst, 1, c.vpp), CELPKIT_ERR_BAD_ARGUMENT)
            << c.rate << " " << c.burst;
        EXPECT_EQ(celpkit_loss_model_create(c.rate, c.burst, 1, c.vpp), nullptr);
    }
    uint8_t lost[4];
    EXPECT_EQ(celpkit_loss_model_fill(model, 4, lost), CELPKIT_ERR_NOT_INITIALIZED);
    EXPECT_EQ(celpkit_loss_model_init(model, 0.5, 1.0, 1, 16), CELPKIT_OK);  // the largest rate bursts of 1 allow
    EXPECT_EQ(celpkit_loss_model_fill(model, 0, lost), CELPKIT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(celpkit_loss_model_fill(model, 4, nullptr), CELPKIT_ERR_NULL_POINTER);
}

TEST(LossConcealment, CppLayerGivesTheCResults) {
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    const std::vector<uint8_t> lost = simulated(0.1, 3.0, 3, 32, codewords.size());
    celpkit::LossModel model(0.1, 3.0, 3, 32);
    EXPECT_TRUE(model.mask(codewords.size()) == lost);
    celpkit::Decoder decoder(celpkit::Postfilter::On);
    EXPECT_TRUE(decoder.decode(codewords, lost) == decodeWithLoss(codewords, lost, 1));
    const std::vector<int16_t> five = decoder.concealVector();
    EXPECT_EQ(five.size(), 5u);
    EXPECT_EQ(decoder.vectors(), codewords.size() + 1);
    EXPECT_THROW(decoder.decode(codewords, std::vector<uint8_t>(3)), celpkit::Error);
    EXPECT_THROW(celpkit::LossModel(2.0, 0.0, 1, 16), celpkit::Error);
}

TEST(LossConcealment, AfterTheBatchDecoderTheConcealmentHasTheRecentSpeech) {
    // The batch decoder's lanes keep no concealment history; a record taken
    // out of a batch conceals from the decoded samples the synthesis history
    // holds: sound near speech level, with an error of the order of the
    // signal, not a burst of noise.
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    const std::vector<int16_t> lossless = decodeWithLoss(codewords, std::vector<uint8_t>(codewords.size(), 0), 0);
    double reference = 0.0, error = 0.0, produced = 0.0;
    for (size_t start : {1600u, 3000u, 5200u, 8000u, 12000u}) {
        celpkit_batch* batch = celpkit_batch_create();
        ASSERT_NE(batch, nullptr);
        Decoder decoder(0);
        ASSERT_EQ(celpkit_batch_attach(batch, 0, decoder.d), CELPKIT_OK);
        const uint16_t* cw[CELPKIT_BATCH_LANES] = {codewords.data()};
        size_t counts[CELPKIT_BATCH_LANES] = {start};
        std::vector<int16_t> out(start * CELPKIT_VECTOR_SIZE);
        int16_t* samples[CELPKIT_BATCH_LANES] = {out.data()};
        ASSERT_EQ(celpkit_batch_decode(batch, cw, counts, samples, nullptr, nullptr), CELPKIT_OK);
        ASSERT_EQ(celpkit_batch_detach(batch, 0, decoder.d), CELPKIT_OK);
        celpkit_batch_destroy(batch);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), lossless.begin()));
        for (size_t v = start; v < start + 16; ++v) {
            int16_t s[CELPKIT_VECTOR_SIZE];
            ASSERT_EQ(celpkit_decoder_conceal_vector(decoder.d, s), CELPKIT_OK);
            const int16_t* x = &lossless[v * CELPKIT_VECTOR_SIZE];
            reference += energy(x, CELPKIT_VECTOR_SIZE);
            produced += energy(s, CELPKIT_VECTOR_SIZE);
            error += errorEnergy(x, s, CELPKIT_VECTOR_SIZE);
        }
    }
    ASSERT_GT(reference, 0.0);
    EXPECT_LT(error, 1.5 * reference);
    EXPECT_GT(produced, 0.2 * reference);
}

TEST(LossConcealment, ALossAfterAWholeRunOfCodewordsIsConcealedAsAfterSingleVectors) {
    // celpkit_decoder_decode takes whole adaptation cycles at a time; the
    // concealment must have seen every vector of them, so a loss that
    // follows is concealed exactly as after decoding vector by vector.
    const std::vector<uint16_t> codewords = codewordsOf("speech.cw");
    for (int postfilter : {0, 1}) {
        for (size_t start : {1603u, 6000u}) {
            Decoder whole(postfilter), single(postfilter);
            std::vector<int16_t> a(start * CELPKIT_VECTOR_SIZE), b(start * CELPKIT_VECTOR_SIZE);
            ASSERT_EQ(celpkit_decoder_decode(whole.d, codewords.data(), start, a.data(), nullptr), CELPKIT_OK);
            for (size_t v = 0; v < start; ++v)
                ASSERT_EQ(celpkit_decoder_decode_vector(single.d, codewords[v], &b[v * CELPKIT_VECTOR_SIZE]),
                          CELPKIT_OK);
            ASSERT_EQ(a, b);
            for (int v = 0; v < 40; ++v) {
                int16_t x[CELPKIT_VECTOR_SIZE], y[CELPKIT_VECTOR_SIZE];
                ASSERT_EQ(celpkit_decoder_conceal_vector(whole.d, x), CELPKIT_OK);
                ASSERT_EQ(celpkit_decoder_conceal_vector(single.d, y), CELPKIT_OK);
                ASSERT_TRUE(std::equal(x, x + CELPKIT_VECTOR_SIZE, y))
                    << "postfilter " << postfilter << ", loss at " << start << ", vector " << v;
            }
        }
    }
}
