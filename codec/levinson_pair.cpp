// Two Levinson-Durbin recursions side by side, one per lane of a two-double
// vector: each lane does exactly the operations of levinsonDurbin
// (lpc_analysis.cpp) in its order. A lane whose recursion fails goes on with
// values that are never stored, so the other lane is not held up; its status
// is the one levinsonDurbin returns and its coefficients are left as they
// were. The orders are run by LevinsonPairSteps (levinson_pair.h), which the
// cycle scorer runs one order at a time beside other work.
#include "levinson_pair.h"

#include "codec_internal.h"
#include "simd_kernels.h"

namespace celpkit {

void levinsonPair(const double* r0, const double* r1, int32_t order, double* a0, double* a1, int32_t& status0,
                  int32_t& status1) {
    LevinsonPairSteps steps;
    steps.start(r0, r1, order);
    steps.finish();
    steps.store(a0, a1, status0, status1);
}

}  // namespace celpkit

namespace celpkit {

namespace {

// (Inlined where used: no such vector crosses a call.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Quad __attribute__((vector_size(32)));

#define CELPKIT_QUAD_TARGET
#if CELPKIT_X86_KERNELS
#undef CELPKIT_QUAD_TARGET
#define CELPKIT_QUAD_TARGET __attribute__((target("avx2")))
#endif

CELPKIT_QUAD_TARGET inline Quad splat4(double x) { return Quad{x, x, x, x}; }

// levinsonPair's operations in the four lanes of an AVX2 vector.
CELPKIT_QUAD_TARGET void levinsonQuadLanes(const double* const r[4], int32_t order, double* const a[4],
                                           int32_t status[4]) {
    int32_t live = 0;
    for (int l = 0; l < 4; ++l) {
        status[l] = r[l][0] > 0.0 ? kStatusOk : kStatusNoEnergy;
        live += status[l] == kStatusOk;
    }
    if (live == 0) return;
    Quad rr[100];
    for (int j = 0; j <= order; ++j) rr[j] = Quad{r[0][j], r[1][j], r[2][j], r[3][j]};
    Quad bufferA[100], bufferB[100];
    Quad* prev = bufferA;
    Quad* next = bufferB;
    const Quad one = splat4(1.0);
    const Quad zero = splat4(0.0);
    const Quad k1 = -(rr[1] / rr[0]);
    prev[0] = one;
    prev[1] = k1;
    Quad e = rr[0] + rr[1] * prev[1];
    const auto check = [&e, status]() {
        bool any = false;
        for (int l = 0; l < 4; ++l) {
            if (status[l] == kStatusOk && !(e[l] > 0.0)) status[l] = kStatusUnstable;
            any = any || status[l] == kStatusOk;
        }
        return any;
    };
    if (!check()) return;
    Quad s = zero;
    if (order >= 2)
        for (int j = 0; j <= 1; ++j) s = rr[2 - j] * prev[j] + s;
    for (int i = 2; i <= order; ++i) {
        const Quad ki = -(s / e);
        e = e + ki * s;
        if (!check()) return;
        next[0] = one;
        if (i < order) {
            Quad t = rr[i + 1] * next[0] + zero;
            for (int j = 1; j <= i - 1; ++j) {
                next[j] = prev[j] + ki * prev[i - j];
                t = rr[i + 1 - j] * next[j] + t;
            }
            next[i] = ki;
            s = rr[1] * next[i] + t;
        } else {
            for (int j = 1; j <= i - 1; ++j) next[j] = prev[j] + ki * prev[i - j];
            next[i] = ki;
        }
        Quad* swap = prev;
        prev = next;
        next = swap;
    }
    for (int l = 0; l < 4; ++l)
        if (status[l] == kStatusOk)
            for (int j = 0; j <= order; ++j) a[l][j] = prev[j][l];
}

}  // namespace

// Four lanes where the processor has AVX2; two pairs elsewhere.
void levinsonQuad(const double* const r[4], int32_t order, double* const a[4], int32_t status[4]) {
#if CELPKIT_X86_KERNELS
    if (kernelFormAvailable(KernelForm::Avx2)) return levinsonQuadLanes(r, order, a, status);
#endif
    levinsonPair(r[0], r[1], order, a[0], a[1], status[0], status[1]);
    levinsonPair(r[2], r[3], order, a[2], a[3], status[2], status[3]);
}

}  // namespace celpkit
