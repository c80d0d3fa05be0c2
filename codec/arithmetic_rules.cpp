// The codec's rounding rules: NINT and the bandwidth-expansion factors.
#include <cmath>

#include "codec.h"
#include "codec_internal.h"

namespace celpkit {
namespace {
constexpr double kFactorDivisor = widenSingle(16384.0f);
}  // namespace

double bandwidthFactor(double base, int power) {
    // The power and the product are exact or within far less than a unit of
    // the last place of a half, so NINT of the double product is NINT of the
    // exact product (the tests check every factor against its integer).
    return nint(std::pow(base, power) * kFactorScale) / kFactorDivisor;
}

int32_t nint(double x) {
    double r;
    if (x >= 0.0) {
        r = std::trunc(x + 0.5);
    } else if (x < 0.0) {
        r = std::trunc(x - 0.5);
    } else {
        return 0;  // not a number
    }
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(r);
}

}  // namespace celpkit
