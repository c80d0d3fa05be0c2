// A preloaded library that stands between a program and the C library's pow
// and log10: every call returns the C library's result, unchanged, and is
// compared with the correctly rounded value (libquadmath's 113-bit result
// rounded once to double; where that lies too close to a rounding boundary
// for its own error, MPFR decides). At exit it appends one line of counts to
// the file named by CELPKIT_LIBM_REPORT, and every disagreement (arguments,
// both results, the difference in units of the last place and the caller's
// address) to the same file.
//
// Build and use: scripts/check-libm (x86-64 with glibc only).
#include <dlfcn.h>
#include <mpfr.h>
#include <quadmath.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Pow = double (*)(double, double);
using Log10 = double (*)(double);

struct Disagreement {
    int function;  // 0 pow, 1 log10
    double x, y, library, rounded;
    const void* caller;
};

struct Caller {
    const void* address;
    int function;
    uint64_t calls, disagree;
};

struct Counts {
    Caller callers[32];
    int callerCount = 0;
    uint64_t calls[2] = {0, 0};
    uint64_t disagree[2] = {0, 0};
    uint64_t mpfrDecided[2] = {0, 0};
    int64_t maxUlps[2] = {0, 0};
    Disagreement first[64];
    int kept = 0;
};

Counts counts;
Pow realPow = nullptr;
Log10 realLog10 = nullptr;

int64_t ordered(double v) {
    int64_t i;
    std::memcpy(&i, &v, sizeof i);
    return i < 0 ? INT64_MIN - i : i;
}

// The double nearest to q, when q's own error (a few units of its 113-bit
// last place) cannot move it across a rounding boundary; else NaN.
double roundOnce(__float128 q) {
    const double d = static_cast<double>(q);
    if (!std::isfinite(d) || d == 0.0) return std::nan("");
    const double up = std::nextafter(d, INFINITY), down = std::nextafter(d, -INFINITY);
    const __float128 dq = d;
    const __float128 mid = q >= dq ? (dq + static_cast<__float128>(up)) / 2 : (dq + static_cast<__float128>(down)) / 2;
    const __float128 gap = fabsq(q - mid);
    if (gap <= fabsq(q) * 0x1p-100Q) return std::nan("");
    return d;
}

double mpfrRounded(int function, double x, double y) {
    mpfr_t a, b, r;
    mpfr_inits2(53, a, b, r, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(a, x, MPFR_RNDN);
    mpfr_set_d(b, y, MPFR_RNDN);
    if (function == 0)
        mpfr_pow(r, a, b, MPFR_RNDN);
    else
        mpfr_log10(r, a, MPFR_RNDN);
    const double d = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clears(a, b, r, static_cast<mpfr_ptr>(nullptr));
    return d;
}

Caller* callerEntry(int function, const void* address) {
    for (int i = 0; i < counts.callerCount; ++i)
        if (counts.callers[i].address == address && counts.callers[i].function == function) return &counts.callers[i];
    if (counts.callerCount == 32) return nullptr;
    counts.callers[counts.callerCount] = {address, function, 0, 0};
    return &counts.callers[counts.callerCount++];
}

void check(int function, double x, double y, double library, const void* caller) {
    ++counts.calls[function];
    Caller* site = callerEntry(function, caller);
    if (site) ++site->calls;
    if (!std::isfinite(library) || !std::isfinite(x) || !std::isfinite(y)) return;
    const __float128 q = function == 0 ? powq(static_cast<__float128>(x), static_cast<__float128>(y))
                                       : log10q(static_cast<__float128>(x));
    double rounded = roundOnce(q);
    if (q == 0) rounded = 0.0;
    if (std::isnan(rounded)) {
        rounded = mpfrRounded(function, x, y);
        ++counts.mpfrDecided[function];
    }
    if (rounded == library && std::signbit(rounded) == std::signbit(library)) return;
    // MPFR confirms every disagreement.
    if (mpfrRounded(function, x, y) != rounded) {
        std::fprintf(stderr, "libm probe: libquadmath and MPFR disagree for %a %a\n", x, y);
        std::abort();
    }
    ++counts.disagree[function];
    if (site) ++site->disagree;
    int64_t ulps = ordered(library) - ordered(rounded);
    if (ulps < 0) ulps = -ulps;
    if (ulps > counts.maxUlps[function]) counts.maxUlps[function] = ulps;
    if (counts.kept < 64) counts.first[counts.kept++] = {function, x, y, library, rounded, caller};
}

__attribute__((destructor)) void report() {
    const char* name = std::getenv("CELPKIT_LIBM_REPORT");
    if (!name) return;
    std::FILE* f = std::fopen(name, "a");
    if (!f) return;
    std::fprintf(f, "counts pid %d pow %llu %llu %llu %lld log10 %llu %llu %llu %lld\n", static_cast<int>(getpid()),
                 (unsigned long long)counts.calls[0], (unsigned long long)counts.disagree[0],
                 (unsigned long long)counts.mpfrDecided[0], (long long)counts.maxUlps[0],
                 (unsigned long long)counts.calls[1], (unsigned long long)counts.disagree[1],
                 (unsigned long long)counts.mpfrDecided[1], (long long)counts.maxUlps[1]);
    for (int i = 0; i < counts.callerCount; ++i) {
        const Caller& c = counts.callers[i];
        Dl_info info;
        const char* module = "?";
        uintptr_t offset = reinterpret_cast<uintptr_t>(c.address);
        if (dladdr(c.address, &info) && info.dli_fname) {
            module = info.dli_fname;
            offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
        }
        std::fprintf(f, "caller %s %s 0x%llx %llu %llu\n", c.function == 0 ? "pow" : "log10", module,
                     (unsigned long long)offset, (unsigned long long)c.calls, (unsigned long long)c.disagree);
    }
    for (int i = 0; i < counts.kept; ++i) {
        const Disagreement& d = counts.first[i];
        std::fprintf(f, "disagree %s x %a y %a library %a (%.17g) rounded %a (%.17g) caller %p\n",
                     d.function == 0 ? "pow" : "log10", d.x, d.y, d.library, d.library, d.rounded, d.rounded,
                     d.caller);
    }
    std::fclose(f);
}

}  // namespace

extern "C" double pow(double x, double y) {
    if (!realPow) realPow = reinterpret_cast<Pow>(dlsym(RTLD_NEXT, "pow"));
    const double r = realPow(x, y);
    check(0, x, y, r, __builtin_return_address(0));
    return r;
}

extern "C" double log10(double x) {
    if (!realLog10) realLog10 = reinterpret_cast<Log10>(dlsym(RTLD_NEXT, "log10"));
    const double r = realLog10(x);
    check(1, x, 0.0, r, __builtin_return_address(0));
    return r;
}
