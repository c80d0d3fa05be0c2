// Hybrid-window autocorrelation, shared by the four backward analyses.
#pragma once

#include <cstdint>

namespace celpkit {

// One run of the hybrid-window autocorrelation.
//   x      points at the sample just after the analysed history: x[-1] is the
//          newest windowed sample, x[-N] the oldest (N = nn + nu + lags).
//   w      window, w[i-1] weights x[-i].
//   ws     out: windowed samples, ws[i-1] = x[-i] * w[i-1].
//   rrec   in/out: recursive part, lags 0..lags.
//   r      out: autocorrelation, lags 0..lags, with the white-noise correction.
// Acc is the type in which each lag's products are formed and summed; every
// stored value is rounded to double once, as it is stored.
template <typename Acc>
void hybridWindowAnalysis(const double* x, const double* w, int nn, int nu, int lags, double decay,
                          double whiteNoiseCorrection, double* ws, double* rrec, double* r) {
    const int n = nn + nu + lags;
    for (int i = 1; i <= n; ++i) ws[i - 1] = x[-i] * w[i - 1];
    // Window positions are numbered from 1: position j is ws[j - 1]. Each
    // lag's sum runs over j in ascending order; up to eight lags are summed
    // side by side, which changes nothing in any one sum.
    auto lagSums = [&](int first, int last, Acc* sums) {
        int k = 0;
        // Extended-precision sums live on the eight-register x87 stack, so
        // they go at most four at a time.
        constexpr bool wide = sizeof(Acc) == sizeof(double);
        for (; wide && k + 7 <= lags; k += 8) {
            Acc s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
            for (int j = first; j <= last; ++j) {
                const Acc x = Acc(ws[j - 1]);
                const double* y = ws + j + k - 1;
                s0 = Acc(y[0]) * x + s0;
                s1 = Acc(y[1]) * x + s1;
                s2 = Acc(y[2]) * x + s2;
                s3 = Acc(y[3]) * x + s3;
                s4 = Acc(y[4]) * x + s4;
                s5 = Acc(y[5]) * x + s5;
                s6 = Acc(y[6]) * x + s6;
                s7 = Acc(y[7]) * x + s7;
            }
            sums[k] = s0;
            sums[k + 1] = s1;
            sums[k + 2] = s2;
            sums[k + 3] = s3;
            sums[k + 4] = s4;
            sums[k + 5] = s5;
            sums[k + 6] = s6;
            sums[k + 7] = s7;
        }
        for (; k + 3 <= lags; k += 4) {
            Acc s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (int j = first; j <= last; ++j) {
                const Acc x = Acc(ws[j - 1]);
                const double* y = ws + j + k - 1;
                s0 = Acc(y[0]) * x + s0;
                s1 = Acc(y[1]) * x + s1;
                s2 = Acc(y[2]) * x + s2;
                s3 = Acc(y[3]) * x + s3;
            }
            sums[k] = s0;
            sums[k + 1] = s1;
            sums[k + 2] = s2;
            sums[k + 3] = s3;
        }
        for (; k + 2 <= lags; k += 3) {
            Acc s0 = 0, s1 = 0, s2 = 0;
            for (int j = first; j <= last; ++j) {
                const Acc x = Acc(ws[j - 1]);
                const double* y = ws + j + k - 1;
                s0 = Acc(y[0]) * x + s0;
                s1 = Acc(y[1]) * x + s1;
                s2 = Acc(y[2]) * x + s2;
            }
            sums[k] = s0;
            sums[k + 1] = s1;
            sums[k + 2] = s2;
        }
        for (; k <= lags; ++k) {
            Acc s = 0;
            for (int j = first; j <= last; ++j) s = Acc(ws[j + k - 1]) * Acc(ws[j - 1]) + s;
            sums[k] = s;
        }
    };
    Acc sums[64];
    lagSums(nn + 1, nn + nu, sums);
    for (int k = 0; k <= lags; ++k) rrec[k] = static_cast<double>(Acc(rrec[k]) * Acc(decay) + sums[k]);
    lagSums(1, nn, sums);
    for (int k = 0; k <= lags; ++k) r[k] = static_cast<double>(Acc(rrec[k]) + sums[k]);
    r[0] = whiteNoiseCorrection * r[0];
}

}  // namespace celpkit
