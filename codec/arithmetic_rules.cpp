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

}  // namespace celpkit
