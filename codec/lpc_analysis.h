// Hybrid-window autocorrelation, shared by the four backward analyses.
#pragma once

#include <cstdint>
#include <type_traits>

#include "codec.h"

namespace celpkit {

// lagSums for double sums, in the widest form the build and the processor
// have (simd_kernels.h).
void lagSumsDouble(const double* ws, int first, int last, int lo, int hi, double* sums);

// lagSums: sums[k - lo] = sum over window positions j = first..last,
// ascending, of ws[j + k] * ws[j] (positions numbered from 1: position j is
// ws[j - 1]), for the lags k = lo..hi. Each lag's products are formed and
// summed in Acc; several lags are summed side by side, which changes nothing
// in any one sum.
template <typename Acc>
void lagSumsScalar(const double* ws, int first, int last, int lo, int hi, Acc* sums) {
    // Extended-precision sums live on the eight-register x87 stack, so they go
    // at most four at a time.
    int k = lo;
    for (; k + 3 <= hi; k += 4) {
        Acc s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int j = first; j <= last; ++j) {
            const Acc x = Acc(ws[j - 1]);
            const double* y = ws + j + k - 1;
            s0 = Acc(y[0]) * x + s0;
            s1 = Acc(y[1]) * x + s1;
            s2 = Acc(y[2]) * x + s2;
            s3 = Acc(y[3]) * x + s3;
        }
        Acc* out = sums + (k - lo);
        out[0] = s0;
        out[1] = s1;
        out[2] = s2;
        out[3] = s3;
    }
    for (; k + 2 <= hi; k += 3) {
        Acc s0 = 0, s1 = 0, s2 = 0;
        for (int j = first; j <= last; ++j) {
            const Acc x = Acc(ws[j - 1]);
            const double* y = ws + j + k - 1;
            s0 = Acc(y[0]) * x + s0;
            s1 = Acc(y[1]) * x + s1;
            s2 = Acc(y[2]) * x + s2;
        }
        Acc* out = sums + (k - lo);
        out[0] = s0;
        out[1] = s1;
        out[2] = s2;
    }
    for (; k <= hi; ++k) {
        Acc s = 0;
        for (int j = first; j <= last; ++j) s = Acc(ws[j + k - 1]) * Acc(ws[j - 1]) + s;
        sums[k - lo] = s;
    }
}

template <typename Acc>
void lagSums(const double* ws, int first, int last, int lo, int hi, Acc* sums) {
    if constexpr (std::is_same_v<Acc, double>)
        lagSumsDouble(ws, first, last, lo, hi, sums);
    else
        lagSumsScalar<Acc>(ws, first, last, lo, hi, sums);
}

// Recursive and non-recursive parts of the lags lo..hi of one run, from the
// windowed samples: rrec[k] = rrec[k] * decay + (sum over the nu moving
// positions nn+1..nn+nu), then r[k] = rrec[k] + (sum over positions 1..nn).
template <typename Acc>
void hybridWindowLags(const double* ws, int nn, int nu, int lo, int hi, double decay, double* rrec, double* r) {
    Acc sums[64];
    lagSums<Acc>(ws, nn + 1, nn + nu, lo, hi, sums);
    for (int k = lo; k <= hi; ++k) rrec[k] = static_cast<double>(Acc(rrec[k]) * Acc(decay) + sums[k - lo]);
    lagSums<Acc>(ws, 1, nn, lo, hi, sums);
    for (int k = lo; k <= hi; ++k) r[k] = static_cast<double>(Acc(rrec[k]) + sums[k - lo]);
}

// Windowing: ws[i-1] = x[-i] * w[i-1] for i = 1..n; x[-1] is the newest
// sample, w[0] its weight.
inline void windowHistory(const double* x, const double* w, int n, double* ws) {
    for (int i = 1; i <= n; ++i) ws[i - 1] = x[-i] * w[i - 1];
}

// One run of the hybrid-window autocorrelation over a window of the given
// shape (nn = shape.nonRecursive, nu = shape.recursive, lags = shape.order).
//   x      points at the sample just after the analysed history: x[-1] is the
//          newest windowed sample, x[-N] the oldest (N = shape.length()).
//   w      window, w[i-1] weights x[-i].
//   ws     out: windowed samples, ws[i-1] = x[-i] * w[i-1].
//   rrec   in/out: recursive part, lags 0..lags.
//   r      out: autocorrelation, lags 0..lags, with the white-noise correction.
// Acc is the type in which each lag's products are formed and summed; every
// stored value is rounded to double once, as it is stored.
template <typename Acc>
void hybridWindowAnalysis(const double* x, const double* w, HybridWindowShape shape, double decay,
                          double whiteNoiseCorrection, double* ws, double* rrec, double* r) {
    windowHistory(x, w, shape.length(), ws);
    hybridWindowLags<Acc>(ws, shape.nonRecursive, shape.recursive, 0, shape.order, decay, rrec, r);
    r[0] = whiteNoiseCorrection * r[0];
}

}  // namespace celpkit
