// Extended80 (codec/extended_precision.h), the weighting analysis's extended
// precision by integer arithmetic, against the x86-64 processor's own 80-bit
// format, bit for bit: single operations, long sums, rounding to double, and
// the whole hybrid-window analysis on real and random signals. Where long
// double is not the 80-bit format the comparisons with it are skipped; the
// reference files then check the emulation (it is what the codec uses there).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec.h"
#include "codec_test_support.h"
#include "extended_precision.h"
#include "lpc_analysis.h"
#include "test_support.h"

using celpkit::Extended80;
using testsupport::fixture;
using testsupport::readSamples;

namespace {

constexpr bool kLongDoubleIs80Bit = LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384;

// The value of an 80-bit long double as Extended80 keeps it, as text.
std::string describe(long double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    unsigned char bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &v, sizeof v);
    uint64_t sig;
    std::memcpy(&sig, bytes, 8);
    const int top = bytes[8] | (bytes[9] << 8);
    const bool neg = (top & 0x8000) != 0;
    if (sig == 0) return neg ? "-0" : "+0";
    int exp = (top & 0x7fff) - 16383 - 63;
    if ((top & 0x7fff) == 0) exp += 1;  // an 80-bit subnormal (never met here)
    while (!(sig >> 63)) {
        sig <<= 1;
        --exp;
    }
    return std::string(neg ? "-" : "+") + std::to_string(sig) + "p" + std::to_string(exp);
}

std::string describe(const Extended80& v) {
    if (v.isNaN()) return "nan";
    if (v.isInfinite()) return v.negative() ? "-inf" : "inf";
    if (v.significand() == 0) return v.negative() ? "-0" : "+0";
    return std::string(v.negative() ? "-" : "+") + std::to_string(v.significand()) + "p" +
           std::to_string(v.exponent());
}

bool sameDouble(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Doubles as the analysis meets them (windowed samples of every level) and
// far beyond: every binade, subnormals, and now and then a special value.
struct RandomDoubles {
    std::mt19937_64 rng;
    explicit RandomDoubles(uint64_t seed) : rng(seed) {}
    double next() {
        const uint64_t pick = rng() % 64;
        if (pick == 0) {  // any bit pattern at all
            const uint64_t bits = rng();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        if (pick == 1) return std::ldexp(static_cast<double>(rng() % 4096), -1074);  // subnormal or zero
        if (pick == 2) return (rng() & 1 ? 1.0 : -1.0) * std::ldexp(1.0 + (rng() % 8) / 8.0, static_cast<int>(rng() % 2046) - 1022);
        if (pick < 20) {  // few significant bits: exact sums and ties
            const double m = static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000);
            return std::ldexp(m, static_cast<int>(rng() % 40) - 20);
        }
        const double m = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        return std::ldexp(m, static_cast<int>(rng() % 60) - 20);
    }
};

TEST(ExtendedPrecision, TheCodecUsesTheHardwareFormatOnlyWhereLongDoubleIsIt) {
    if (celpkit::kHardwareExtended) {
        EXPECT_TRUE(kLongDoubleIs80Bit);
    }
#if CELPKIT_EMULATED_EXTENDED
    EXPECT_FALSE(celpkit::kHardwareExtended);
#endif
}

TEST(ExtendedPrecision, PlainIntegerStepsMatchTheBuiltins) {
    std::mt19937_64 rng(80);
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
        uint64_t hi, lo;
        Extended80::multiply64Plain(a, b, hi, lo);
#if defined(__SIZEOF_INT128__)
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        ASSERT_EQ(hi, static_cast<uint64_t>(p >> 64)) << a << " * " << b;
        ASSERT_EQ(lo, static_cast<uint64_t>(p)) << a << " * " << b;
#endif
#if defined(__GNUC__)
        ASSERT_EQ(Extended80::leadingZerosPlain(a), a == 0 ? 64 : __builtin_clzll(a));
#endif
    }
}

// Products of doubles and sums of them, in chains of every length up to 300,
// compared after every operation; and each value rounded to double.
TEST(ExtendedPrecision, OperationsAgreeWithTheHardwareFormat) {
    if (!kLongDoubleIs80Bit) GTEST_SKIP() << "long double is not the 80-bit format here";
    RandomDoubles random(8080);
    long operations = 0;
    while (operations < 6000000) {
        const int length = static_cast<int>(random.rng() % 300) + 1;
        long double hs = 0;
        Extended80 es = 0;
        for (int i = 0; i < length; ++i) {
            const double x = random.next(), y = random.next();
            const long double hp = static_cast<long double>(x) * static_cast<long double>(y);
            const Extended80 ep = Extended80(x) * Extended80(y);
            ASSERT_EQ(describe(hp), describe(ep)) << std::hexfloat << x << " * " << y;
            // Now and then a sum term that is a plain double, as the
            // recursion adds the stored recursive part.
            const bool plain = random.rng() % 16 == 0;
            const long double ht = plain ? static_cast<long double>(x) : hp;
            const Extended80 et = plain ? Extended80(x) : ep;
            const std::string before = describe(hs);
            hs = ht + hs;
            es = et + es;
            ASSERT_EQ(describe(hs), describe(es)) << before << " + " << describe(ht);
            ASSERT_TRUE(sameDouble(static_cast<double>(hs), static_cast<double>(es)))
                << describe(hs) << ": " << std::hexfloat << static_cast<double>(hs) << " vs "
                << static_cast<double>(es);
            operations += 2;
        }
    }
}

// Rounding to double where it is hardest: values just around the halfway
// points between doubles, near the largest double and across the subnormal
// range, formed as exact products and sums.
TEST(ExtendedPrecision, RoundingToDoubleAtTheBoundaries) {
    if (!kLongDoubleIs80Bit) GTEST_SKIP() << "long double is not the 80-bit format here";
    std::mt19937_64 rng(53);
    for (int i = 0; i < 2000000; ++i) {
        // A double plus a small multiple of a quarter of its last place,
        // placed in a binade from the subnormals to the overflow threshold.
        const int binade = static_cast<int>(rng() % 2100) - 1080;
        const double base = std::ldexp(1.0 + static_cast<double>(rng() % (uint64_t{1} << 52)) * 0x1p-52, binade);
        if (!std::isfinite(base)) continue;
        const int k = static_cast<int>(rng() % 9) - 4;
        const double quarter = std::ldexp(1.0, std::max(binade - 54, -1076));
        const double step = quarter == 0.0 ? 0x1p-1074 : quarter;
        const double offset = static_cast<double>(k) * (step > 0x1p-1074 ? step : 0x1p-1074);
        const double scale = std::ldexp(1.0, static_cast<int>(rng() % 5) - 2);
        long double h = static_cast<long double>(base) * scale + static_cast<long double>(offset) * scale;
        Extended80 e = Extended80(base) * Extended80(scale) + Extended80(offset) * Extended80(scale);
        ASSERT_EQ(describe(h), describe(e));
        ASSERT_TRUE(sameDouble(static_cast<double>(h), static_cast<double>(e)))
            << describe(h) << " -> " << std::hexfloat << static_cast<double>(h) << " vs " << static_cast<double>(e);
    }
    // Overflow and the products below the smallest subnormal.
    for (double a : {DBL_MAX, 1e300, 1e200, 0x1p-537, 0x1p-540, 0x1.8p-538, 1e-200})
        for (double b : {DBL_MAX, 2.0, 1e300, 1e10, 0x1p-537, 0x1p-538, 0x1.0000000000001p-537, 1e-200}) {
            const long double h = static_cast<long double>(a) * static_cast<long double>(b);
            const Extended80 e = Extended80(a) * Extended80(b);
            ASSERT_TRUE(sameDouble(static_cast<double>(h), static_cast<double>(e))) << a << " * " << b;
            ASSERT_TRUE(sameDouble(static_cast<double>(-h), static_cast<double>(Extended80(-a) * Extended80(b))));
        }
}

// The weighting filter's hybrid-window analysis with both accumulators: the
// windowed samples, the recursive parts and the autocorrelation bit for bit,
// at every adaptation of real speech at many levels and of random signals.
TEST(ExtendedPrecision, WeightingAnalysisOnRealAndRandomSignals) {
    if (!kLongDoubleIs80Bit) GTEST_SKIP() << "long double is not the 80-bit format here";
    const celpkit::WeightingState w = testsupport::freshState().weighting;
    const double whiteNoise = celpkit::codecTables().whiteNoiseCorrection;
    const auto speech = readSamples(fixture("speech.raw"));
    std::mt19937_64 rng(60);
    auto runSignal = [&](const std::vector<double>& x) {
        double rrecH[11] = {}, rrecE[11] = {};
        double wsH[60], wsE[60], rH[11], rE[11];
        for (size_t end = 60; end <= x.size(); end += 20) {  // every fourth vector
            celpkit::hybridWindowAnalysis<long double>(x.data() + end, w.window, celpkit::kWeightingWindow, w.recursiveDecay,
                                                       whiteNoise, wsH, rrecH, rH);
            celpkit::hybridWindowAnalysis<Extended80>(x.data() + end, w.window, celpkit::kWeightingWindow, w.recursiveDecay,
                                                      whiteNoise, wsE, rrecE, rE);
            ASSERT_EQ(std::memcmp(wsH, wsE, sizeof wsH), 0);
            for (int k = 0; k <= 10; ++k) {
                ASSERT_TRUE(sameDouble(rrecH[k], rrecE[k])) << "recursive part, lag " << k << " at " << end;
                ASSERT_TRUE(sameDouble(rH[k], rE[k])) << "lag " << k << " at " << end;
            }
        }
    };
    // The speech at 24 levels from far below one unit to beyond full scale.
    for (int level = 0; level < 24; ++level) {
        const double gain = std::ldexp(1.0 + level * 0.37, level - 12);
        std::vector<double> x(speech.size());
        for (size_t i = 0; i < x.size(); ++i) x[i] = speech[i] / 8.0 * gain;
        runSignal(x);
    }
    // Random signals: white noise of many levels, with silences and bursts.
    for (int round = 0; round < 60; ++round) {
        std::vector<double> x(40000);
        const int spread = round % 3 == 0 ? 4 : round % 3 == 1 ? 30 : 300;
        for (double& v : x) {
            const uint64_t pick = rng() % 100;
            v = pick < 5 ? 0.0
                         : std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng),
                                      static_cast<int>(rng() % (2 * spread + 1)) - spread);
        }
        runSignal(x);
    }
}

}  // namespace
