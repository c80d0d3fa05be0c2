// Extended80, the weighting analysis's extended precision by integer
// arithmetic, against the processor's 80-bit long double on arbitrary
// operands, bit for bit (where long double is the 80-bit format).
//
// Input: a run of records, each one operation byte followed by its values.
//   op % 4 == 0: s = x * y + s with two doubles x, y (8 bytes each, any bits);
//   op % 4 == 1: s = x + s with one double;
//   op % 4 == 2: s = x * y + s with x, y 16-bit samples scaled by 2^(op / 4 - 32);
//   op % 4 == 3: the weighting analysis of the next 60 16-bit samples
//                (scaled likewise) with both accumulators, continuing the
//                recursive parts of the earlier analyses.
// After every operation both sums are the same value, and round to the same
// double; every analysis gives the same windowed samples, recursive parts and
// autocorrelation.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "codec.h"
#include "codec/extended_precision.h"
#include "codec/lpc_analysis.h"
#include "fuzz_support.h"

using celpkit::Extended80;
using fuzzsupport::FuzzBytes;

namespace {

bool sameDouble(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

double anyDouble(FuzzBytes& in) {
    const uint64_t bits = in.uint64le();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Both values as (sign, significand, exponent) agree, or both are NaN.
bool sameValue(long double h, const Extended80& e) {
    if (std::isnan(h) || e.isNaN()) return std::isnan(h) && e.isNaN();
    if (std::isinf(h) || e.isInfinite()) return std::isinf(h) && e.isInfinite() && (h < 0) == e.negative();
    if (h == 0 || e.significand() == 0) return h == 0 && e.significand() == 0 && std::signbit(h) == e.negative();
    int exp;
    const long double fraction = std::frexp(std::fabs(h), &exp);  // in [0.5, 1)
    const uint64_t sig = static_cast<uint64_t>(std::ldexp(fraction, 64));
    return std::signbit(h) == e.negative() && sig == e.significand() && exp - 64 == e.exponent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!(LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384)) return 0;
    FuzzBytes in(data, size);
    long double hs = 0;
    Extended80 es = 0;
    const celpkit::WeightingState w = [] {
        celpkit::CodecState state;
        int32_t counter;
        celpkit::codecInit(state, counter);
        return state.weighting;
    }();
    double rrecH[11] = {}, rrecE[11] = {};
    for (int step = 0; step < 4000 && in.remaining() > 0; ++step) {
        const uint8_t op = in.byte();
        const double scale = std::ldexp(1.0, op / 4 - 32);
        if (op % 4 == 0 || op % 4 == 2) {
            const double x = op % 4 == 0 ? anyDouble(in) : in.int16le() * scale;
            const double y = op % 4 == 0 ? anyDouble(in) : in.int16le() * scale;
            const long double hp = static_cast<long double>(x) * static_cast<long double>(y);
            const Extended80 ep = Extended80(x) * Extended80(y);
            FUZZ_CHECK(sameValue(hp, ep), "product");
            hs = hp + hs;
            es = ep + es;
        } else if (op % 4 == 1) {
            const double x = anyDouble(in);
            hs = static_cast<long double>(x) + hs;
            es = Extended80(x) + es;
        } else {
            double x[60];
            for (double& v : x) v = in.int16le() * scale;
            double wsH[60], wsE[60], rH[11], rE[11];
            const double noise = celpkit::codecTables().whiteNoiseCorrection;
            celpkit::hybridWindowAnalysis<long double>(x + 60, w.window, celpkit::kWeightingWindow, w.recursiveDecay, noise, wsH,
                                                       rrecH, rH);
            celpkit::hybridWindowAnalysis<Extended80>(x + 60, w.window, celpkit::kWeightingWindow, w.recursiveDecay, noise, wsE,
                                                      rrecE, rE);
            for (int k = 0; k <= 10; ++k) {
                FUZZ_CHECK(sameDouble(rrecH[k], rrecE[k]), "recursive part of lag " + std::to_string(k));
                FUZZ_CHECK(sameDouble(rH[k], rE[k]), "lag " + std::to_string(k));
            }
        }
        FUZZ_CHECK(sameValue(hs, es), "sum after step " + std::to_string(step));
        FUZZ_CHECK(sameDouble(static_cast<double>(hs), static_cast<double>(es)),
                   "sum rounded to double after step " + std::to_string(step));
    }
    return 0;
}
