// celpkit_search_check FILE [VECTORS]: encodes a signal file (16-bit
// little-endian samples) with the exhaustive search and with the fast search
// side by side, and reports the first vector where the codewords or the codec
// states differ; then the same signal in whole cycles (encodeVectors, the
// path of celpkit_encoder_encode) against the exhaustive search's codewords
// and final state. Exit status 0 when they agree everywhere, 1 on the first
// disagreement, 2 on a usage or file error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "codec.h"
#include "streams.h"

using namespace celpkit;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s SIGNAL-FILE [VECTORS]\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::fprintf(stderr, "%s: cannot open \"%s\": %s\n", argv[0], argv[1], std::strerror(errno));
        return 2;
    }
    std::vector<int16_t> samples;
    unsigned char pair[2];
    while (std::fread(pair, 1, 2, f) == 2) samples.push_back(static_cast<int16_t>(pair[0] | (pair[1] << 8)));
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        std::fprintf(stderr, "%s: cannot read \"%s\"\n", argv[0], argv[1]);
        return 2;
    }
    size_t vectors = samples.size() / kVectorSize;
    if (argc == 3) vectors = std::min(vectors, static_cast<size_t>(std::strtoul(argv[2], nullptr, 10)));

    const bool progress = isatty(STDERR_FILENO) == 1;
    static CodecState plain, fast;
    static FastSearchCache cache{};
    int32_t counter;
    codecInit(plain, counter);
    codecInit(fast, counter);
    std::vector<int16_t> exhaustive(vectors);
    for (size_t v = 0; v < vectors; ++v) {
        double input[kVectorSize];
        for (int k = 0; k < kVectorSize; ++k) input[k] = samples[v * kVectorSize + k] / kSignalScale;
        Codeword expected, got;
        encodeVector(plain, counter, input, expected);
        exhaustive[v] = static_cast<int16_t>(expected);
        encodeVectorFast(fast, cache, counter, input, got);
        if (expected != got) {
            std::printf("first disagreement at vector %zu: exhaustive search %d, fast search %d\n", v, expected, got);
            return 1;
        }
        if (std::memcmp(&plain, &fast, sizeof plain) != 0) {
            std::printf("first disagreement at vector %zu: same codeword %d, different codec state\n", v, got);
            return 1;
        }
        counter = nextVectorCounter(counter);
        if (progress && (v + 1) % 1600 == 0) std::fprintf(stderr, "\r%zu of %zu vectors agree", v + 1, vectors);
    }
    if (progress) std::fprintf(stderr, "\r\033[K");
    static EncoderStream cycles;
    encoderInit(cycles);
    std::vector<int16_t> inCycles(vectors);
    encodeVectors(cycles, samples.data(), vectors, inCycles.data());
    for (size_t v = 0; v < vectors; ++v)
        if (inCycles[v] != exhaustive[v]) {
            std::printf("first disagreement at vector %zu: exhaustive search %d, whole cycles %d\n", v, exhaustive[v],
                        inCycles[v]);
            return 1;
        }
    if (std::memcmp(&plain, &cycles.codec, sizeof plain) != 0) {
        std::printf("whole cycles: the same codewords, a different codec state at the end\n");
        return 1;
    }
    std::printf("%zu vectors: the fast and the exhaustive search agree on every codeword and state, "
                "vector by vector and in whole cycles\n",
                vectors);
    return 0;
}
