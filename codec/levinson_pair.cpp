// Two or four Levinson-Durbin recursions side by side, one per vector lane,
// each exactly as levinsonDurbin (lpc_analysis.cpp) alone: the orders are run
// by LevinsonLaneSteps (levinson_pair.h), which the cycle scorer also runs one
// order at a time beside other work.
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

namespace {

#if CELPKIT_X86_KERNELS
// LevinsonLaneSteps in the four lanes of an AVX2 vector.
__attribute__((target("avx2"))) void levinsonQuadLanes(const double* const r[4], int32_t order, double* const a[4],
                                                       int32_t status[4]) {
    LevinsonLaneSteps<4> steps;
    steps.start(r, order);
    steps.finish();
    steps.store(a, status);
}
#endif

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
