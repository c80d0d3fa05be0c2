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
    // Window positions are numbered from 1: position j is ws[j - 1].
    for (int k = 0; k <= lags; ++k) {
        Acc s = 0;
        for (int j = nn + 1; j <= nn + nu; ++j) s = Acc(ws[j + k - 1]) * Acc(ws[j - 1]) + s;
        rrec[k] = static_cast<double>(Acc(rrec[k]) * Acc(decay) + s);
    }
    for (int k = 0; k <= lags; ++k) {
        Acc s = 0;
        for (int j = 1; j <= nn; ++j) s = Acc(ws[j + k - 1]) * Acc(ws[j - 1]) + s;
        r[k] = static_cast<double>(Acc(rrec[k]) + s);
    }
    r[0] = whiteNoiseCorrection * r[0];
}

}  // namespace celpkit
