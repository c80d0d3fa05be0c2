// Loss patterns (loss_pattern.h): the simulated models and the pattern text.
#include "loss_pattern.h"

#include <cmath>

namespace celpkit {

// Builds the model in a local and copies it out only once every check has passed, so a rejected
// call leaves the caller's model as it was.
bool lossModelInit(LossModel& model, double lossRate, double meanBurst, uint64_t seed, uint64_t vectorsPerPacket) {
    // Written as a negated range test so that a NaN rate is rejected too.
    if (!(lossRate >= 0.0 && lossRate <= 1.0) || vectorsPerPacket == 0) return false;
    // The zeroed fields start the chain in the received state and make the first lossModelFill
    // draw a packet at once.
    LossModel m{};
    m.randomState = seed;
    m.vectorsPerPacket = vectorsPerPacket;
    if (meanBurst == 0.0) {
        m.bursty = 0;
        // Without bursts this field holds the plain loss rate.
        m.enterBurst = lossRate;
    } else {
        if (!(meanBurst >= 1.0) || !std::isfinite(meanBurst) || !(lossRate < 1.0)) return false;
        // Rate 0.1 with mean burst 4 gives 0.1 / (0.9 * 4) = 0.0278; leaving at 0.25, the long-run
        // rate is 0.0278 / 0.2778 = 0.1.
        const double enter = lossRate / ((1.0 - lossRate) * meanBurst);
        if (enter > 1.0) return false;
        m.bursty = 1;
        m.enterBurst = enter;
        m.leaveBurst = 1.0 / meanBurst;
    }
    model = m;
    return true;
}

int32_t lossModelNextPacket(LossModel& model) {
    // Drawn before the branches, so each packet uses exactly one number in either mode.
    const double u = uniformDraw(model.randomState);
    if (model.bursty == 0) return u < model.enterBurst ? 1 : 0;
    if (model.inBurst == 0) {
        if (u < model.enterBurst) model.inBurst = 1;
    } else {
        if (u < model.leaveBurst) model.inBurst = 0;
    }
    return model.inBurst;
}

void lossModelFill(LossModel& model, size_t count, uint8_t* lost) {
    for (size_t i = 0; i < count; ++i) {
        // The position lives in the model, so a packet split between calls keeps its one decision.
        if (model.vectorInPacket == 0) model.packetLost = lossModelNextPacket(model);
        lost[i] = static_cast<uint8_t>(model.packetLost);
        model.vectorInPacket = model.vectorInPacket + 1;
        if (model.vectorInPacket == model.vectorsPerPacket) model.vectorInPacket = 0;
    }
}

uint64_t packetVectors(double packetMs) {
    // 1.6 vectors a millisecond; 2.5 ms * 8 = 20 samples is exact in binary.
    const double samples = packetMs * 8.0;
    if (!(samples > 0.0) || !(samples <= 5.0 * 1048576.0)) return 0;
    const double vectors = samples / 5.0;
    const double whole = std::nearbyint(vectors);
    // The tolerance absorbs rounding in the division; 3 ms gives 24 samples, or 4.8 vectors, and
    // returns 0.
    if (std::fabs(vectors - whole) > 1e-9 || whole < 1.0) return 0;
    return static_cast<uint64_t>(whole);
}

PatternResult parseLossPattern(const char* text, size_t length, uint8_t* packets, size_t capacity,
                               size_t& packetCount, size_t& badOffset) {
    size_t count = 0;
    for (size_t i = 0; i < length; ++i) {
        const char ch = text[i];
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') continue;
        if (ch != '0' && ch != '1') {
            badOffset = i;
            return PatternResult::BadCharacter;
        }
        // Counting goes on past capacity, so the caller can detect truncation.
        if (packets != nullptr && count < capacity) packets[count] = ch == '1' ? 1 : 0;
        ++count;
    }
    packetCount = count;
    return count == 0 ? PatternResult::NoPackets : PatternResult::Ok;
}

void expandLossPattern(const uint8_t* packets, size_t packetCount, uint64_t vectorsPerPacket, uint64_t firstVector,
                       size_t count, uint8_t* lost) {
    // Both divisors must be nonzero. With 4 vectors per packet, 3 packets and firstVector 14, this
    // starts at packet 0, inPacket 2.
    uint64_t packet = (firstVector / vectorsPerPacket) % packetCount;
    uint64_t inPacket = firstVector % vectorsPerPacket;
    for (size_t i = 0; i < count; ++i) {
        lost[i] = packets[packet] != 0 ? 1 : 0;
        if (++inPacket == vectorsPerPacket) {
            inPacket = 0;
            if (++packet == packetCount) packet = 0;
        }
    }
}

}  // namespace celpkit
