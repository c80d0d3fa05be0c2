// Chooses the batch step kernel for the processor on the first call (not
// before main, so that nothing runs ahead of the program's own start, and
// ThreadSanitizer and the like see an ordinary function-local static).
#include <initializer_list>

#include "batch_decoder.h"

namespace celpkit {

// aloneAtOrBelow: the live lane counts (postfilter off, on) at and below
// which one stream after another on the cycle decoder decodes faster than
// the kernel, from runs of 3 to 16 lanes beside it on one core (Zen 4; the
// plain kernel as the SSE2 baseline compiles it).
namespace batch_plain {
void batchStep(BatchLanesState&, const int32_t[kBatchLanes], int16_t[kBatchLanes][kVectorSize], bool);
void batchCycle(BatchLanesState&, const int32_t[kBatchCycle][kBatchLanes], int16_t[kBatchCycle][kBatchLanes][kVectorSize],
                bool);
constexpr BatchKernel kKernel{&batchStep, &batchCycle, {9, 14}};
}
#if defined(CELPKIT_BATCH_X86)
namespace batch_avx2 {
void batchStep(BatchLanesState&, const int32_t[kBatchLanes], int16_t[kBatchLanes][kVectorSize], bool);
void batchCycle(BatchLanesState&, const int32_t[kBatchCycle][kBatchLanes], int16_t[kBatchCycle][kBatchLanes][kVectorSize],
                bool);
constexpr BatchKernel kKernel{&batchStep, &batchCycle, {4, 6}};
}
namespace batch_avx512 {
void batchStep(BatchLanesState&, const int32_t[kBatchLanes], int16_t[kBatchLanes][kVectorSize], bool);
void batchCycle(BatchLanesState&, const int32_t[kBatchCycle][kBatchLanes], int16_t[kBatchCycle][kBatchLanes][kVectorSize],
                bool);
constexpr BatchKernel kKernel{&batchStep, &batchCycle, {3, 4}};
}
#endif

namespace {

#if defined(CELPKIT_BATCH_X86)
bool processorHas(BatchIsa isa) {
    __builtin_cpu_init();
    switch (isa) {
        case BatchIsa::Plain: return true;
        case BatchIsa::Avx2: return __builtin_cpu_supports("avx2");
        case BatchIsa::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}
#endif

BatchIsa chooseIsa() {
    for (BatchIsa isa : {BatchIsa::Avx512, BatchIsa::Avx2})
        if (batchKernelFor(isa) != nullptr) return isa;
    return BatchIsa::Plain;
}

}  // namespace

BatchStepKernel batchKernelFor(BatchIsa isa) {
    switch (isa) {
        case BatchIsa::Plain: return &batch_plain::kKernel;
#if defined(CELPKIT_BATCH_X86)
        case BatchIsa::Avx2: return processorHas(isa) ? &batch_avx2::kKernel : nullptr;
        case BatchIsa::Avx512: return processorHas(isa) ? &batch_avx512::kKernel : nullptr;
#else
        default: return nullptr;
#endif
    }
    return nullptr;
}

BatchIsa batchKernelIsa() {
    static const BatchIsa chosen = chooseIsa();
    return chosen;
}

BatchStepKernel batchKernel() {
    static const BatchStepKernel chosen = batchKernelFor(batchKernelIsa());
    return chosen;
}

const char* batchIsaName(BatchIsa isa) {
    switch (isa) {
        case BatchIsa::Plain: return "plain";
        case BatchIsa::Avx2: return "AVX2";
        case BatchIsa::Avx512: return "AVX-512";
    }
    return "unknown";
}

}  // namespace celpkit
