// libm_replay N OUT: writes the C library's pow(10, g) and log10(x) for N
// arguments of each kind, as the codec and the programs use them (g in the
// log-gain range 0..3; x the mean squares, levels and power ratios, 2^-40 to
// 2^40), to OUT as little-endian doubles. The arguments come from a fixed
// integer generator, so every platform computes the same calls; comparing the
// files of two platforms shows where their C libraries differ
// (scripts/check-libm-platforms).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t next(uint64_t& state) {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

void put(std::FILE* f, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    std::fwrite(bytes, 1, 8, f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s N OUT\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[1]);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) {
        std::perror(argv[2]);
        return 2;
    }
    uint64_t state = 18;
    for (long i = 0; i < n; ++i) {
        // g = x / 20 with x a double in [0, 60), as the gain prediction forms it.
        const double x = static_cast<double>(next(state) >> 11) * 0x1p-53 * 60.0;
        put(f, std::pow(10.0, x / 20.0));
        // A double of random significand and a binade between 2^-40 and 2^40.
        const uint64_t fraction = next(state) >> 12;
        const int binade = static_cast<int>(next(state) % 81) - 40;
        const double m = std::ldexp(1.0 + static_cast<double>(fraction) * 0x1p-52, binade);
        put(f, std::log10(m));
    }
    return std::fclose(f) == 0 ? 0 : 2;
}
