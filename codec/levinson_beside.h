// The Levinson-Durbin recursion of levinsonDurbin (lpc_analysis.cpp) with
// independent work running beside it, for the cycle decoder and the cycle
// scorer: the products of a synthesis, one beside each term of the
// recursion's sums while the synthesis lasts, and a step of the caller's own
// before the sums of each order and after each order. The recursion's values
// are formed by exactly the operations, in exactly the order, of
// levinsonDurbin, and the synthesis's by those of the plain synthesis; only
// the instructions of independent chains are mixed.
#pragma once

#include <algorithm>
#include <cstdint>

#include "codec_internal.h"
#include "lpc_analysis.h"

// The recursion's loops read one operand backwards (prev[i - j], r[i + 1 - j],
// y[k - i]); GCC's vectors of two for them spend more on reversing the pairs
// than they save, so the loops are compiled without them (measured: 3 to 4 %
// of decoding and of scoring). Either way every value is the same.
#if defined(__GNUC__) && !defined(__clang__)
#define CELPKIT_SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define CELPKIT_SCALAR_LOOPS
#endif

namespace celpkit {

// The order-50 synthesis of `count` samples run one product at a time, so
// that its products can go beside other work; each vector is limited after
// its five samples (when limitOutput is 1) as the vector step limits it.
// Where `trial` is given, each sample's value before limiting is stored
// there too, and where `limited` is, whether limiting changed each vector.
struct SynthesisTaps {
    const double* a;
    const double* e;
    double* y;
    int32_t count;
    int32_t limitOutput;
    double outputMin;
    double outputMax;
    double* trial = nullptr;
    bool* limited = nullptr;
    int32_t k = 0;
    int32_t i = 1;
    double v = 0.0;

    void start() {
        if (count > 0) v = e[0];
    }
    bool done() const { return k >= count; }
    // Samples whose limited value is final.
    int32_t ready() const { return k - k % kVectorSize; }
    __attribute__((always_inline)) inline void tap() {
        v = v - a[i] * y[k - i];
        if (++i > kSynthesisOrder) endSample();
    }
    void endSample() {
        y[k] = v;
        if (trial != nullptr) trial[k] = v;
        ++k;
        i = 1;
        if (k % kVectorSize == 0 && limitOutput == 1) {
            double* vec = y + (k - kVectorSize);
            bool changed = false;
            for (int n = 0; n < kVectorSize; ++n) {
                changed = changed || vec[n] < outputMin || vec[n] > outputMax;
                if (vec[n] < outputMin) vec[n] = outputMin;
                if (vec[n] > outputMax) vec[n] = outputMax;
            }
            if (limited != nullptr) limited[k / kVectorSize - 1] = changed;
        }
        if (k < count) v = e[k];
    }
    void finish() {
        while (!done()) tap();
    }
};

// `side` is a synthesis run product by product (SynthesisTaps): its coefficients a, output y,
// the sample k it is forming, the tap i (1..kSynthesisOrder) and the value v
// so far; done(), endSample() (stores y[k] and goes on to the next sample)
// and finish() (runs the rest). `beforeSums(i)` runs once an order i's
// reflection coefficient and error are formed, `afterOrder(i)` once its
// coefficients are. The side's taps are all done when it returns, whatever
// the status.
template <typename Side, typename BeforeSums, typename AfterOrder>
CELPKIT_SCALAR_LOOPS inline void levinsonBeside(const double* r, int32_t order, double* a, double* k,
                                                int32_t& status, Side& side, BeforeSums&& beforeSums,
                                                AfterOrder&& afterOrder) {
    status = kStatusOk;
    if (!(r[0] > 0.0)) {
        status = kStatusNoEnergy;
        side.finish();
        return;
    }
    double bufferA[100], bufferB[100];
    double* prev = bufferA;
    double* next = bufferB;
    k[0] = -(r[1] / r[0]);
    prev[0] = 1.0;
    prev[1] = k[0];
    double e = r[0] + r[1] * prev[1];
    if (!(e > 0.0)) {
        status = kStatusUnstable;
        side.finish();
        return;
    }
    double s = 0.0;
    if (order >= 2)
        for (int j = 0; j <= 1; ++j) s = r[2 - j] * prev[j] + s;
    for (int i = 2; i <= order; ++i) {
        const double ki = -(s / e);
        k[i - 1] = ki;
        e = e + ki * s;
        if (!(e > 0.0)) {
            status = kStatusUnstable;
            side.finish();
            return;
        }
        beforeSums(i);
        next[0] = 1.0;
        if (i < order) {
            double t = r[i + 1] * next[0] + 0.0;
            int j = 1;
            // Stretches without a sample's end: one product of the
            // synthesis beside each term of the sum.
            while (j <= i - 1 && !side.done()) {
                const int n = std::min(i - j, kSynthesisOrder + 1 - side.i);
                const double* ap = side.a + side.i;
                const double* yp = side.y + side.k - side.i;
                double v = side.v;
                int q = 0;
                // Two terms a pass (fewer instructions for the loop itself,
                // the same operations in the same order).
                for (; q + 1 < n; q += 2, j += 2) {
                    next[j] = prev[j] + ki * prev[i - j];
                    t = r[i + 1 - j] * next[j] + t;
                    v = v - ap[q] * yp[-q];
                    next[j + 1] = prev[j + 1] + ki * prev[i - j - 1];
                    t = r[i - j] * next[j + 1] + t;
                    v = v - ap[q + 1] * yp[-q - 1];
                }
                for (; q < n; ++q, ++j) {
                    next[j] = prev[j] + ki * prev[i - j];
                    t = r[i + 1 - j] * next[j] + t;
                    v = v - ap[q] * yp[-q];
                }
                side.v = v;
                side.i += n;
                if (side.i > kSynthesisOrder) side.endSample();
            }
            for (; j + 1 <= i - 1; j += 2) {
                next[j] = prev[j] + ki * prev[i - j];
                t = r[i + 1 - j] * next[j] + t;
                next[j + 1] = prev[j + 1] + ki * prev[i - j - 1];
                t = r[i - j] * next[j + 1] + t;
            }
            for (; j <= i - 1; ++j) {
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
        afterOrder(i);
    }
    side.finish();
    for (int j = 0; j <= order; ++j) a[j] = prev[j];
}

}  // namespace celpkit
