// The choice among the kernels' compiled forms (simd_kernels.h).
#include "simd_kernels.h"

namespace celpkit {
namespace {

bool processorHasAvx2() {
#if CELPKIT_X86_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

bool kernelFormAvailable(KernelForm form) {
    switch (form) {
        case KernelForm::Plain: return true;
        case KernelForm::Vector: return CELPKIT_X86_KERNELS != 0;
        case KernelForm::Avx2: {
            // Asked once, at the first use, after the program (and any
            // sanitizer runtime) has started.
            static const bool has = processorHasAvx2();
            return has;
        }
    }
    return false;
}

KernelForm preferredKernelForm() {
    static const KernelForm form = kernelFormAvailable(KernelForm::Avx2)     ? KernelForm::Avx2
                                   : kernelFormAvailable(KernelForm::Vector) ? KernelForm::Vector
                                                                             : KernelForm::Plain;
    return form;
}

const char* kernelFormName(KernelForm form) {
    switch (form) {
        case KernelForm::Plain: return "plain";
        case KernelForm::Vector: return "vector";
        case KernelForm::Avx2: return "avx2";
    }
    return "?";
}

}  // namespace celpkit
