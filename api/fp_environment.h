// The floating-point mode the library computes in, whatever mode its caller
// runs in: round to nearest, no flush-to-zero and no denormals-are-zero (on
// x86-64 also the x87 unit at 64-bit precision, for the extended-precision
// sums). A host built with -ffast-math switches the thread to flush
// denormals to zero, which would change the codec's results wherever a
// filter memory decays into the denormal range; every entry point of the
// library therefore holds a FloatingPointMode for as long as it works, and
// the caller's mode is back when it returns.
#pragma once

#include <cfenv>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace celpkit {

class FloatingPointMode {
public:
    FloatingPointMode() {
#if defined(__x86_64__) || defined(__i386__)
        savedMxcsr_ = _mm_getcsr();
        // All exceptions masked, round to nearest, FTZ and DAZ off; the
        // exception flags the caller had are kept.
        const uint32_t wanted = 0x1F80u | (savedMxcsr_ & 0x3Fu);
        if (savedMxcsr_ != wanted) _mm_setcsr(wanted);
        __asm__ volatile("fnstcw %0" : "=m"(savedX87_));
        const uint16_t x87 = 0x037F;  // all masked, 64-bit precision, round to nearest
        if (savedX87_ != x87) __asm__ volatile("fldcw %0" : : "m"(x87));
#elif defined(__aarch64__)
        __asm__ volatile("mrs %0, fpcr" : "=r"(savedFpcr_));
        // Round to nearest (RMode 0), FZ (bit 24) and FZ16 (bit 19) off.
        const uint64_t wanted = savedFpcr_ & ~((uint64_t{3} << 22) | (uint64_t{1} << 24) | (uint64_t{1} << 19));
        if (wanted != savedFpcr_) __asm__ volatile("msr fpcr, %0" : : "r"(wanted));
#else
        savedRounding_ = std::fegetround();
        if (savedRounding_ != FE_TONEAREST) std::fesetround(FE_TONEAREST);
#endif
    }
    ~FloatingPointMode() {
#if defined(__x86_64__) || defined(__i386__)
        // Exception flags raised meanwhile stay raised, as after any
        // arithmetic of the caller's own.
        const uint32_t now = _mm_getcsr();
        const uint32_t restored = (savedMxcsr_ & ~0x3Fu) | ((now | savedMxcsr_) & 0x3Fu);
        if (now != restored) _mm_setcsr(restored);
        const uint16_t x87 = 0x037F;
        if (savedX87_ != x87) __asm__ volatile("fldcw %0" : : "m"(savedX87_));
#elif defined(__aarch64__)
        __asm__ volatile("msr fpcr, %0" : : "r"(savedFpcr_));
#else
        if (savedRounding_ != FE_TONEAREST) std::fesetround(savedRounding_);
#endif
    }
    FloatingPointMode(const FloatingPointMode&) = delete;
    FloatingPointMode& operator=(const FloatingPointMode&) = delete;

private:
#if defined(__x86_64__) || defined(__i386__)
    uint32_t savedMxcsr_;
    uint16_t savedX87_;
#elif defined(__aarch64__)
    uint64_t savedFpcr_;
#else
    int savedRounding_;
#endif
};

}  // namespace celpkit
