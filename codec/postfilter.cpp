// Postfilter: long-term (pitch) stage, pole-zero stage with tilt compensation
// and automatic gain control.
#include <cmath>

#include "postfilter_internal.h"

namespace celpkit {
namespace {
constexpr double kAgcFactor = widenSingle(0.99f);
}

void postfilterVector(PostfilterState& pf, int32_t vectorCounter, const double input[kVectorSize],
                      double output[kVectorSize]) {
    if (pf.initialised == 0 || (vectorCounter == 0 && pf.expectedCounter != 0)) postfilterReset(pf);
    pf.expectedCounter = nextVectorCounter(vectorCounter);
    const int32_t phase = adaptationPhase(vectorCounter);
    if (phase == 0) postfilterShortTermAnalysis(pf);

    // The input is copied into the state before any output is written, so
    // input and output may share storage.
    double u[kVectorSize];
    for (int k = 0; k < kVectorSize; ++k) u[k] = input[k];
    postfilterAddInput(pf, u);
    postfilterResidual(pf, u);
    if (phase == 2) postfilterPitchAnalysis(pf);
    if (phase == 0) postfilterCoefficientUpdate(pf);

    double* y = speechOrigin(pf);  // y[-239..5]
    double f[kVectorSize + 1];     // f[1..5]
    const int p = pf.pitchPeriod;
    for (int i = 1; i <= kVectorSize; ++i) f[i] = (y[i - p] * pf.ltpZeroCoeff + y[i]) * pf.ltpGain;
    for (int i = -kSpeechPast; i <= 0; ++i) y[i] = y[i + kVectorSize];

    // zm[k] and pm[k] (k = 1..10) are zeroMemory[k - 1] and poleMemory[k - 1].
    double* zm = pf.zeroMemory;
    double* pm = pf.poleMemory;
    const double* zc = pf.zeroCoeffs;
    const double* pc = pf.poleCoeffs;
    for (int i = 1; i <= kVectorSize; ++i) {
        const double t = f[i];
        double v = t;
        for (int k = kPostfilterOrder; k >= 1; --k) v = v + zc[k] * zm[k - 1];
        for (int k = kPostfilterOrder - 1; k >= 1; --k) zm[k] = zm[k - 1];
        zm[0] = t;
        for (int k = kPostfilterOrder; k >= 1; --k) v = v - pc[k] * pm[k - 1];
        for (int k = kPostfilterOrder - 1; k >= 1; --k) pm[k] = pm[k - 1];
        pm[0] = v;
        // pm[2] of the tilt term: the pole-section output of the previous sample.
        f[i] = v + pf.tiltCoeff * pm[1];
    }

    double sumIn = std::fabs(y[1]);
    double sumOut = std::fabs(f[1]);
    for (int i = 2; i <= kVectorSize; ++i) {
        sumIn = sumIn + std::fabs(y[i]);
        sumOut = sumOut + std::fabs(f[i]);
    }
    const double ratio = sumOut > 1.0 ? sumIn / sumOut : 1.0;
    for (int i = 1; i <= kVectorSize; ++i) {
        pf.agcScale = (1.0 - kAgcFactor) * ratio + kAgcFactor * pf.agcScale;
        output[i - 1] = f[i] * pf.agcScale;
    }
}

}  // namespace celpkit
