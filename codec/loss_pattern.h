// Loss patterns: which packets of a codeword stream are lost.
//
// A packet is a whole number of vectors (2.5 ms = 4 vectors, 5 ms = 8,
// 10 ms = 16, 20 ms = 32, 30 ms = 48). A pattern says for each packet
// whether it is lost, either from a text (one '0' for received or '1' for
// lost per packet, whitespace ignored, repeated when shorter than the
// stream) or simulated from a seed.
//
// Simulation, defined exactly so that a seed gives the same pattern on
// every machine:
//   - Random numbers: splitmix64. The state is the seed; each draw adds
//     0x9E3779B97F4A7C15 to the state (mod 2^64) and returns
//     z = state; z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
//     z = (z ^ (z >> 27)) * 0x94D049BB133111EB; z ^ (z >> 31).
//     A uniform number in [0, 1) is (draw >> 11) * 2^-53, exact in double.
//   - Independent losses (mean burst 0): one draw per packet, lost when the
//     uniform number is below the loss rate p.
//   - Bursts (mean burst length B >= 1): a two-state Markov chain, one draw
//     per packet. It starts in the received state; from there it moves to
//     the lost state when the draw is below p / ((1 - p) B), and from the
//     lost state back when the draw is below 1 / B. The packet is lost when
//     the chain is in the lost state after its move. The long-run loss rate
//     is p and the mean length of a burst B packets. Needs p / ((1 - p) B)
//     <= 1, that is p <= B / (B + 1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace celpkit {

inline uint64_t splitmix64(uint64_t& state) {
    state = state + 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A uniform number in [0, 1): the top 53 bits of a draw.
inline double uniformDraw(uint64_t& state) {
    return static_cast<double>(splitmix64(state) >> 11) * 0x1p-53;
}

struct LossModel {
    uint64_t randomState;
    double enterBurst;        // received -> lost, per packet
    double leaveBurst;        // lost -> received, per packet (bursts)
    int32_t bursty;           // 1: Markov chain, 0: independent
    int32_t inBurst;          // chain state: 1 lost
    uint64_t vectorsPerPacket;
    uint64_t vectorInPacket;  // vectors of the current packet handed out
    int32_t packetLost;       // the current packet
};

// False (and nothing set) for a rate outside [0, 1] (below 1 for bursts), a
// mean burst that is neither 0 nor at least 1, a rate that the burst length
// cannot give (see above) or zero vectors per packet.
bool lossModelInit(LossModel& model, double lossRate, double meanBurst, uint64_t seed, uint64_t vectorsPerPacket);

// The next packet: 1 lost, 0 received.
int32_t lossModelNextPacket(LossModel& model);

// Fills lost[0..count-1] for the next `count` vectors (1 lost, 0 received),
// packet by packet; a packet may straddle two calls.
void lossModelFill(LossModel& model, size_t count, uint8_t* lost);

// Vectors per packet of `packetMs` milliseconds: 8 samples a millisecond, 5
// samples a vector; 0 when that is not a whole positive number (at most 2^20).
uint64_t packetVectors(double packetMs);

enum class PatternResult { Ok, BadCharacter, NoPackets };

// Reads a pattern text: '0' received, '1' lost, whitespace (space, tab, line
// feed, carriage return, vertical tab, form feed) ignored. `packets` may be
// null to count only; otherwise at most `capacity` values are written
// (packetCount is always the full count). BadCharacter sets badOffset.
PatternResult parseLossPattern(const char* text, size_t length, uint8_t* packets, size_t capacity,
                               size_t& packetCount, size_t& badOffset);

// lost[i] = packets[((firstVector + i) / vectorsPerPacket) mod packetCount].
void expandLossPattern(const uint8_t* packets, size_t packetCount, uint64_t vectorsPerPacket, uint64_t firstVector,
                       size_t count, uint8_t* lost);

}  // namespace celpkit
