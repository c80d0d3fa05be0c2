// Levinson-Durbin recursion.
#include <cstring>

#include "codec_internal.h"
#include "levinson_beside.h"
#include "lpc_analysis.h"
#include "simd_kernels.h"

namespace celpkit {

void levinsonDurbin(const double* r, int32_t order, double* a, double* k, int32_t& status) {
    status = kStatusOk;
    if (!(r[0] > 0.0)) {
        status = kStatusNoEnergy;
        return;  // a is untouched
    }
    // The recursion runs on two local coefficient sets, the one of the
    // previous order and the one being formed, and writes a only on success,
    // so a failure leaves the caller's coefficients exactly as they were.
    // Forming every new a[j] from the previous set is the same arithmetic as
    // updating the pairs a[j], a[i-j] in place from their previous values.
    double bufferA[100], bufferB[100];
    double* prev = bufferA;
    double* next = bufferB;
    // k[i] of the recursion is stored at k[i - 1].
    k[0] = -(r[1] / r[0]);
    prev[0] = 1.0;
    prev[1] = k[0];
    double e = r[0] + r[1] * prev[1];
    if (!(e > 0.0)) {
        status = kStatusUnstable;
        return;
    }
    // Each order's coefficient update is formed inside the next order's sum,
    // term by term as the sum needs it (the same operations in the same
    // order), so the sum's chain of additions does not wait for a separate
    // pass over the coefficients.
    double s = 0.0;
    if (order >= 2)
        for (int j = 0; j <= 1; ++j) s = r[2 - j] * prev[j] + s;
    for (int i = 2; i <= order; ++i) {
        const double ki = -(s / e);
        k[i - 1] = ki;
        e = e + ki * s;
        if (!(e > 0.0)) {
            status = kStatusUnstable;
            return;
        }
        // The coefficients of order i, and the sum of order i + 1 over them.
        next[0] = 1.0;
        if (i < order) {
            double t = r[i + 1] * next[0] + 0.0;
            for (int j = 1; j <= i - 1; ++j) {
                next[j] = prev[j] + ki * prev[i - j];
                t = r[i + 1 - j] * next[j] + t;
            }
            next[i] = ki;
            s = r[1] * next[i] + t;
        } else {
            for (int j = 1; j <= i - 1; ++j) next[j] = prev[j] + ki * prev[i - j];
            next[i] = ki;
        }
        double* swap = prev;
        prev = next;
        next = swap;
    }
    for (int j = 0; j <= order; ++j) a[j] = prev[j];
}

#if CELPKIT_X86_KERNELS
namespace {

// Four lags per vector register: lane q of a block sums ws[j + k + q] * ws[j]
// over j in ascending order, exactly as a scalar sum of that lag would. The
// same code is compiled for the baseline and for AVX2; every lane's additions
// and products are the same IEEE operations either way.
// Blocks of `B` vectors of lags summed in one pass over the positions (more
// independent sums per position, so the additions' latency overlaps).
template <int B>
__attribute__((always_inline)) inline void lagBlock(const double* ws, int first, int last, int k, int lo,
                                                    double* sums) {
    typedef double Lanes __attribute__((vector_size(32)));
    Lanes s[B];
    for (int b = 0; b < B; ++b) s[b] = Lanes{0.0, 0.0, 0.0, 0.0};
    for (int j = first; j <= last; ++j) {
        const double x = ws[j - 1];
        const Lanes xs = {x, x, x, x};
        for (int b = 0; b < B; ++b) {
            Lanes y;
            std::memcpy(&y, ws + j + k - 1 + 4 * b, sizeof y);
            s[b] = y * xs + s[b];
        }
    }
    for (int b = 0; b < B; ++b) std::memcpy(sums + (k - lo) + 4 * b, &s[b], sizeof s[b]);
}

// With sixteen vector registers (AVX2), thirteen blocks of four (52 lags,
// the synthesis analysis's 51 and one more) are summed in one pass: the
// additions of the fewer, shorter blocks would wait for their own latency.
template <bool kSixteenRegisters>
__attribute__((always_inline)) inline void lagSumsLanes(const double* ws, int first, int last, int lo, int hi,
                                                        double* sums) {
    int k = lo;
    if constexpr (kSixteenRegisters)
        for (; k + 51 <= hi; k += 52) lagBlock<13>(ws, first, last, k, lo, sums);
    for (; k + 23 <= hi; k += 24) lagBlock<6>(ws, first, last, k, lo, sums);
    if (k + 15 <= hi) {
        lagBlock<4>(ws, first, last, k, lo, sums);
        k += 16;
    }
    if (k + 7 <= hi) {
        lagBlock<2>(ws, first, last, k, lo, sums);
        k += 8;
    }
    if (k + 3 <= hi) {
        lagBlock<1>(ws, first, last, k, lo, sums);
        k += 4;
    }
    // The last one to three lags side by side.
    const int rest = hi - k + 1;
    if (rest == 3) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0;
        for (int j = first; j <= last; ++j) {
            const double x = ws[j - 1];
            s0 = ws[j + k - 1] * x + s0;
            s1 = ws[j + k] * x + s1;
            s2 = ws[j + k + 1] * x + s2;
        }
        sums[k - lo] = s0;
        sums[k - lo + 1] = s1;
        sums[k - lo + 2] = s2;
    } else if (rest == 2) {
        double s0 = 0.0, s1 = 0.0;
        for (int j = first; j <= last; ++j) {
            const double x = ws[j - 1];
            s0 = ws[j + k - 1] * x + s0;
            s1 = ws[j + k] * x + s1;
        }
        sums[k - lo] = s0;
        sums[k - lo + 1] = s1;
    } else if (rest == 1) {
        double s0 = 0.0;
        for (int j = first; j <= last; ++j) s0 = ws[j + k - 1] * ws[j - 1] + s0;
        sums[k - lo] = s0;
    }
}

void lagSumsVector(const double* ws, int first, int last, int lo, int hi, double* sums) {
    lagSumsLanes<false>(ws, first, last, lo, hi, sums);
}

__attribute__((target("avx2"))) void lagSumsAvx2(const double* ws, int first, int last, int lo, int hi,
                                                  double* sums) {
    lagSumsLanes<true>(ws, first, last, lo, hi, sums);
}

}  // namespace
#endif

void lagSumsDoubleForm(KernelForm form, const double* ws, int first, int last, int lo, int hi, double* sums) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return lagSumsAvx2(ws, first, last, lo, hi, sums);
    if (form == KernelForm::Vector) return lagSumsVector(ws, first, last, lo, hi, sums);
#else
    (void)form;
#endif
    lagSumsScalar<double>(ws, first, last, lo, hi, sums);
}

void lagSumsDouble(const double* ws, int first, int last, int lo, int hi, double* sums) {
    static const KernelForm form = preferredKernelForm();
    lagSumsDoubleForm(form, ws, first, last, lo, hi, sums);
}

namespace {

template <int W>
__attribute__((always_inline)) inline void levinsonInLanes(const double* r, int32_t order, double* a, double* k,
                                                           int32_t& status) {
    NoSynthesis none;
    levinsonBeside<W>(r, order, a, k, status, none, [](int) {}, [](int) {});
}

#if CELPKIT_X86_KERNELS
__attribute__((target("avx2"))) void levinsonAvx2(const double* r, int32_t order, double* a, double* k,
                                                  int32_t& status) {
    levinsonInLanes<4>(r, order, a, k, status);
}
#endif

}  // namespace

void levinsonDurbinVectorsForm(KernelForm form, const double* r, int32_t order, double* a, double* k,
                               int32_t& status) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return levinsonAvx2(r, order, a, k, status);
#endif
    if (form == KernelForm::Plain) return levinsonDurbin(r, order, a, k, status);
    levinsonInLanes<2>(r, order, a, k, status);
}

void levinsonDurbinVectors(const double* r, int32_t order, double* a, double* k, int32_t& status) {
    static const KernelForm form = preferredKernelForm();
    levinsonDurbinVectorsForm(form, r, order, a, k, status);
}

}  // namespace celpkit
