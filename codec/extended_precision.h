// The extended precision of the weighting analysis, defined by ordinary
// integer arithmetic.
//
// The weighting analysis forms and sums each lag's products with a 64-bit
// significand, rounding every product and every sum to nearest (ties to
// even), and rounds each stored value to double once. On x86-64 that is the
// processor's 80-bit extended format, the `long double` of GCC and Clang
// there. Elsewhere `long double` is something else (IEEE quadruple precision
// on aarch64 Linux and WebAssembly, plain double on Apple's arm64 and with
// Microsoft's compiler), so Extended80 does the same arithmetic on a 64-bit
// integer significand and an exponent.
//
// Exponent range: Extended80 keeps the exponent in an int32, wider than the
// 80-bit format's 15 bits. The analysis multiplies doubles and adds at most a
// few hundred such products, so every value it meets lies between 2^-2148
// (the smallest product of two doubles) and 2^2060 in magnitude, well inside
// the 80-bit format's normal range (2^-16382 to 2^16384): neither format
// overflows or becomes subnormal there, and the results are identical.
// Infinities and NaNs follow IEEE rules (a NaN's payload is not kept).
//
// Rounding to double is one rounding of the 64-bit value to the nearest
// double (ties to even), to the subnormal grid below 2^-1022 and to infinity
// above the largest double, as the x87 store does.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace celpkit {

class Extended80 {
public:
    Extended80() = default;
    // Only zero: the starting value of a sum.
    Extended80(int zero) : sig_(0), exp_(0), neg_(false), kind_(Kind::Finite) { (void)zero; }
    explicit Extended80(double d) { fromDouble(d); }

    friend Extended80 operator*(const Extended80& a, const Extended80& b) { return multiply(a, b); }
    friend Extended80 operator+(const Extended80& a, const Extended80& b) { return add(a, b); }
    explicit operator double() const { return toDouble(); }

    // value = (-1)^negative * significand * 2^exponent; the significand's top
    // bit is set unless the value is zero. For tests.
    uint64_t significand() const { return sig_; }
    int32_t exponent() const { return exp_; }
    bool negative() const { return neg_; }
    bool isNaN() const { return kind_ == Kind::NaN; }
    bool isInfinite() const { return kind_ == Kind::Infinite; }

private:
    enum class Kind : uint8_t { Finite, Infinite, NaN };
    uint64_t sig_;
    int32_t exp_;
    bool neg_;
    Kind kind_;

    struct U128 {
        uint64_t hi, lo;
    };

    static Extended80 make(Kind kind, bool neg, uint64_t sig = 0, int32_t exp = 0) {
        Extended80 r;
        r.sig_ = sig;
        r.exp_ = exp;
        r.neg_ = neg;
        r.kind_ = kind;
        return r;
    }
    static Extended80 nan() { return make(Kind::NaN, false); }

public:
    // The plain forms of the two integer steps (the builtins below are used
    // where the compiler has them); public for the tests.
    static int leadingZerosPlain(uint64_t x) {
        if (x == 0) return 64;
        int n = 0;
        while (!(x & (uint64_t{1} << 63))) {
            x <<= 1;
            ++n;
        }
        return n;
    }
    // 64 x 64 -> 128 bits, from 32-bit halves: {high, low}.
    static void multiply64Plain(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
        const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
        hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
        lo = (middle << 32) | (p00 & 0xffffffffu);
    }

private:
    static int leadingZeros(uint64_t x) {
#if defined(__GNUC__)
        return x == 0 ? 64 : __builtin_clzll(x);
#else
        return leadingZerosPlain(x);
#endif
    }

    void fromDouble(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        neg_ = (bits >> 63) != 0;
        const int biased = static_cast<int>((bits >> 52) & 0x7ff);
        const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        kind_ = Kind::Finite;
        if (biased == 0x7ff) {
            kind_ = fraction ? Kind::NaN : Kind::Infinite;
            sig_ = 0;
            exp_ = 0;
            return;
        }
        if (biased == 0) {
            if (fraction == 0) {
                sig_ = 0;
                exp_ = 0;
                return;
            }
            const int shift = leadingZeros(fraction);
            sig_ = fraction << shift;
            exp_ = -1074 - shift;
            return;
        }
        sig_ = (fraction | (uint64_t{1} << 52)) << 11;
        exp_ = biased - 1075 - 11;
    }

    static U128 multiply64(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
        U128 r;
        multiply64Plain(a, b, r.hi, r.lo);
        return r;
#endif
    }

    // Rounds a 128-bit significand whose top bit is set to 64 bits, to
    // nearest with ties to even; value = s * 2^exp.
    static Extended80 round128(bool neg, U128 s, int32_t exp) {
        uint64_t hi = s.hi;
        const bool roundBit = (s.lo >> 63) != 0;
        const bool sticky = (s.lo << 1) != 0;
        exp += 64;
        if (roundBit && (sticky || (hi & 1))) {
            ++hi;
            if (hi == 0) {
                hi = uint64_t{1} << 63;
                ++exp;
            }
        }
        return make(Kind::Finite, neg, hi, exp);
    }

    static Extended80 multiply(const Extended80& a, const Extended80& b) {
        const bool neg = a.neg_ != b.neg_;
        if (a.kind_ == Kind::NaN || b.kind_ == Kind::NaN) return nan();
        if (a.kind_ == Kind::Infinite || b.kind_ == Kind::Infinite) {
            const bool zero = (a.kind_ == Kind::Finite && a.sig_ == 0) || (b.kind_ == Kind::Finite && b.sig_ == 0);
            return zero ? nan() : make(Kind::Infinite, neg);
        }
        if (a.sig_ == 0 || b.sig_ == 0) return make(Kind::Finite, neg);
        U128 p = multiply64(a.sig_, b.sig_);
        int32_t exp = a.exp_ + b.exp_;
        if (!(p.hi >> 63)) {  // the product of two significands in [2^63, 2^64) is at least 2^126
            p.hi = (p.hi << 1) | (p.lo >> 63);
            p.lo <<= 1;
            --exp;
        }
        return round128(neg, p, exp);
    }

    static bool magnitudeLess(const Extended80& a, const Extended80& b) {
        if (a.sig_ == 0) return b.sig_ != 0;
        if (b.sig_ == 0) return false;
        return a.exp_ != b.exp_ ? a.exp_ < b.exp_ : a.sig_ < b.sig_;
    }

    static Extended80 add(const Extended80& x, const Extended80& y) {
        if (x.kind_ == Kind::NaN || y.kind_ == Kind::NaN) return nan();
        if (x.kind_ == Kind::Infinite || y.kind_ == Kind::Infinite) {
            if (x.kind_ == Kind::Infinite && y.kind_ == Kind::Infinite) return x.neg_ == y.neg_ ? x : nan();
            return x.kind_ == Kind::Infinite ? x : y;
        }
        if (x.sig_ == 0 && y.sig_ == 0) return make(Kind::Finite, x.neg_ && y.neg_);
        if (y.sig_ == 0) return x;
        if (x.sig_ == 0) return y;
        const Extended80& a = magnitudeLess(x, y) ? y : x;  // the larger magnitude
        const Extended80& b = magnitudeLess(x, y) ? x : y;
        // A = a.sig * 2^64 and B = b.sig * 2^64 shifted right by the exponent
        // difference, with every bit shifted out kept in the lowest bit (64
        // bits below the rounding position make that exact for rounding).
        const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(a.exp_) - b.exp_);
        U128 bs;
        if (d == 0) {
            bs = {b.sig_, 0};
        } else if (d < 64) {
            bs = {b.sig_ >> d, b.sig_ << (64 - d)};
        } else if (d == 64) {
            bs = {0, b.sig_};
        } else if (d < 128) {
            const uint64_t lost = b.sig_ << (128 - d);
            bs = {0, (b.sig_ >> (d - 64)) | (lost != 0 ? 1u : 0u)};
        } else {
            bs = {0, 1};
        }
        int32_t exp = a.exp_ - 64;
        U128 s;
        if (a.neg_ == b.neg_) {
            s.lo = bs.lo;
            s.hi = a.sig_ + bs.hi;
            if (s.hi < a.sig_) {  // carry out of bit 127
                const uint64_t lostBit = s.lo & 1;
                s.lo = (s.lo >> 1) | (s.hi << 63) | lostBit;
                s.hi = (s.hi >> 1) | (uint64_t{1} << 63);
                ++exp;
            }
        } else {
            s.lo = 0 - bs.lo;
            s.hi = a.sig_ - bs.hi - (bs.lo != 0 ? 1 : 0);
            if (s.hi == 0 && s.lo == 0) return make(Kind::Finite, false);  // exact cancellation: +0
            int shift;
            if (s.hi == 0) {
                shift = 64 + leadingZeros(s.lo);
            } else {
                shift = leadingZeros(s.hi);
            }
            if (shift >= 64) {
                s.hi = s.lo << (shift - 64);
                s.lo = 0;
            } else if (shift > 0) {
                s.hi = (s.hi << shift) | (s.lo >> (64 - shift));
                s.lo <<= shift;
            }
            exp -= shift;
        }
        return round128(a.neg_, s, exp);
    }

    double toDouble() const {
        if (kind_ == Kind::NaN) return std::numeric_limits<double>::quiet_NaN();
        if (kind_ == Kind::Infinite) return neg_ ? -HUGE_VAL : HUGE_VAL;
        if (sig_ == 0) return neg_ ? -0.0 : 0.0;
        // Keep 53 bits, or fewer where the result falls on the subnormal grid
        // (multiples of 2^-1074).
        int64_t shift = 11;
        const int64_t toGrid = -(static_cast<int64_t>(exp_) + 1074);
        if (toGrid > shift) shift = toGrid;
        if (shift >= 66) return neg_ ? -0.0 : 0.0;  // below a quarter of the smallest subnormal
        uint64_t m;
        bool roundBit, sticky;
        if (shift == 64) {
            m = 0;
            roundBit = (sig_ >> 63) != 0;
            sticky = (sig_ << 1) != 0;
        } else if (shift == 65) {
            m = 0;
            roundBit = false;
            sticky = true;
        } else {
            m = sig_ >> shift;
            roundBit = ((sig_ >> (shift - 1)) & 1) != 0;
            sticky = (sig_ & ((uint64_t{1} << (shift - 1)) - 1)) != 0;
        }
        if (roundBit && (sticky || (m & 1))) ++m;
        // m < 2^54 is exact as a double; the scaling by a power of two is exact
        // unless it overflows, which gives infinity as the rounding must.
        const int64_t scale = static_cast<int64_t>(exp_) + shift;
        const double magnitude =
            scale > 2000 ? HUGE_VAL : std::ldexp(static_cast<double>(m), static_cast<int>(scale));
        return neg_ ? -magnitude : magnitude;
    }
};

// The type in which the weighting analysis sums: the processor's own 80-bit
// format where long double is it (x86-64), Extended80 elsewhere or when the
// build asks for it (CELPKIT_EMULATED_EXTENDED).
#if !defined(CELPKIT_EMULATED_EXTENDED)
#define CELPKIT_EMULATED_EXTENDED 0
#endif
#if !CELPKIT_EMULATED_EXTENDED && (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64 && \
    LDBL_MAX_EXP == 16384
using WeightingAccumulator = long double;
inline constexpr bool kHardwareExtended = true;
#else
using WeightingAccumulator = Extended80;
inline constexpr bool kHardwareExtended = false;
#endif

}  // namespace celpkit
