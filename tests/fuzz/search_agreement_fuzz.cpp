// The exhaustive search encodeVector and the fast search encodeVectorFast
// (without and with a cache kept across vectors, as the encoder program keeps
// it) on short arbitrary signals, from states that arbitrary codeword streams
// have led to.
//
// Input: a run of records, each one operation byte followed by its values.
//   operation bit 7 set: advance both codec states by scoreCodeword with a
//     codeword (two bytes, low 10 bits) and five samples;
//   bit 7 clear: search five samples with both searches;
//   bits 0..3: the five samples are shifted right by that many bits (quiet
//     signals and silence).
// At most kMaxSearches searches and kMaxAdvances advances per input.
//
// What must hold after every vector: all searches chose the same codeword in
// 0..1023 and left bit for bit the same CodecState; that state is what one
// clipped decode and one weighting of the chosen codeword make of the state
// before the search; the state is finite.
#include <cmath>
#include <cstring>

#include "codec.h"
#include "fuzz_support.h"

using fuzzsupport::FuzzBytes;

namespace {

constexpr int kMaxSearches = 24;
constexpr int kMaxAdvances = 2000;

bool stateIsFinite(const celpkit::CodecState& state) {
    const auto* values = reinterpret_cast<const double*>(&state);
    for (size_t i = 0; i < sizeof state / sizeof(double); ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// The first differing double of two states, for messages.
std::string firstDifference(const celpkit::CodecState& a, const celpkit::CodecState& b) {
    const auto* x = reinterpret_cast<const double*>(&a);
    const auto* y = reinterpret_cast<const double*>(&b);
    for (size_t i = 0; i < sizeof a / sizeof(double); ++i)
        if (std::memcmp(&x[i], &y[i], sizeof(double)) != 0)
            return "double " + std::to_string(i) + " of the state: " + std::to_string(x[i]) + " vs " +
                   std::to_string(y[i]);
    return "no difference";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace celpkit;
    FuzzBytes in(data, size);
    CodecState plain;
    CodecState fast;
    CodecState cached;
    FastSearchCache cache{};
    cache.valid = 0;
    int32_t vectorCounter;
    codecInit(plain, vectorCounter);
    codecInit(fast, vectorCounter);
    codecInit(cached, vectorCounter);
    int searches = 0;
    int advances = 0;
    while (in.remaining() > 0 && searches < kMaxSearches) {
        const uint8_t operation = in.byte();
        const bool advance = (operation & 0x80) != 0;
        const int shift = operation & 0x0F;
        const Codeword given = advance ? (in.int16le() & 0x3FF) : 0;
        double input[kVectorSize];
        for (double& x : input) x = (in.int16le() >> shift) / kSignalScale;
        const std::string where = "vector " + std::to_string(vectorCounter);

        if (advance) {
            if (++advances > kMaxAdvances) break;
            double error;
            scoreCodeword(plain, vectorCounter, input, given, error);
            scoreCodeword(fast, vectorCounter, input, given, error);
            scoreCodeword(cached, vectorCounter, input, given, error);
        } else {
            ++searches;
            const CodecState before = plain;
            Codeword plainChoice = -1;
            Codeword fastChoice = -1;
            Codeword cachedChoice = -1;
            encodeVector(plain, vectorCounter, input, plainChoice);
            encodeVectorFast(fast, vectorCounter, input, fastChoice);
            encodeVectorFast(cached, cache, vectorCounter, input, cachedChoice);
            FUZZ_CHECK(plainChoice >= 0 && plainChoice <= 1023, where + ": codeword " + std::to_string(plainChoice));
            FUZZ_CHECK(fastChoice == plainChoice, where + ": the fast search chose " + std::to_string(fastChoice) +
                                                      ", the exhaustive search " + std::to_string(plainChoice));
            FUZZ_CHECK(cachedChoice == plainChoice, where + ": the fast search with its cache chose " +
                                                        std::to_string(cachedChoice) + ", the exhaustive search " +
                                                        std::to_string(plainChoice));
            FUZZ_CHECK(std::memcmp(&plain, &fast, sizeof plain) == 0,
                       where + ": states differ after the searches, " + firstDifference(plain, fast));
            FUZZ_CHECK(std::memcmp(&plain, &cached, sizeof plain) == 0,
                       where + ": states differ after the searches with a cache, " + firstDifference(plain, cached));

            CodecState replay = before;
            double decoded[kVectorSize];
            double error;
            decodeVector(replay, vectorCounter, plainChoice, decoded, 1);
            weightedError(replay, vectorCounter, input, decoded, error);
            FUZZ_CHECK(std::memcmp(&replay, &plain, sizeof plain) == 0,
                       where + ": the search left another state than decoding its choice, " +
                           firstDifference(replay, plain));
            FUZZ_CHECK(std::isfinite(error), where + ": weighted error not finite");
        }
        FUZZ_CHECK(std::memcmp(&plain, &fast, sizeof plain) == 0 && std::memcmp(&plain, &cached, sizeof plain) == 0,
                   where + ": states differ");
        FUZZ_CHECK(stateIsFinite(plain), where + ": state not finite");
        vectorCounter = nextVectorCounter(vectorCounter);
    }
    return 0;
}
