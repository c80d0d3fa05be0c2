// Postfilter: long-term (pitch) stage, pole-zero stage with tilt compensation
// and automatic gain control.
#include <cmath>
#include <cstring>

#include "postfilter_internal.h"

namespace celpkit {
namespace {
constexpr double kAgcFactor = widenSingle(0.99f);
}

namespace {

bool startsStream(const PostfilterState& pf, int32_t vectorCounter) {
    return pf.initialised == 0 || (vectorCounter == 0 && pf.expectedCounter != 0);
}

// postfilterVector on a record that needs no start, with the long histories
// at x and y (their origins), which it leaves unmoved.
void postfilterStep(PostfilterState& pf, int32_t vectorCounter, const double input[kVectorSize],
                    double output[kVectorSize], double* x, double* y) {
    pf.expectedCounter = nextVectorCounter(vectorCounter);
    const int32_t phase = adaptationPhase(vectorCounter);
    if (phase == 0) postfilterShortTermAnalysis(pf, x);

    // The input is copied into the state before any output is written, so
    // input and output may share storage.
    double u[kVectorSize];
    for (int k = 0; k < kVectorSize; ++k) u[k] = input[k];
    postfilterAddInput(x, y, u);
    postfilterResidual(pf, u);
    if (phase == 2) postfilterPitchAnalysis(pf, y);
    if (phase == 0) postfilterCoefficientUpdate(pf);

    // y[-239..5]; y[1..5] is the new vector, which the move leaves in place.
    double f[kVectorSize + 1];  // f[1..5]
    const int p = pf.pitchPeriod;
    for (int i = 1; i <= kVectorSize; ++i) f[i] = (y[i - p] * pf.ltpZeroCoeff + y[i]) * pf.ltpGain;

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

// The long histories of a run: x[-105..4] and y[-239..5] of the first
// vector at the start of each buffer, every later vector's five values on.
struct RunHistories {
    double x[kPostfilterLpcPast + kVectorSize * (kPostfilterRunVectors + 1)];
    double y[kSpeechPast + 1 + kVectorSize * (kPostfilterRunVectors + 1)];

    void load(const PostfilterState& pf) {
        std::memcpy(x, pf.lpcHistory, sizeof pf.lpcHistory);
        std::memcpy(y, pf.speechHistory, sizeof pf.speechHistory);
    }
    // The record as postfilterVector leaves it after the vector before the
    // one whose origins are xo, yo: the newest values, and the slots of the
    // current vector holding the last vector again.
    static void store(PostfilterState& pf, const double* xo, const double* yo) {
        std::memcpy(pf.lpcHistory, xo - kPostfilterLpcPast, kPostfilterLpcPast * sizeof(double));
        for (int k = 0; k < kVectorSize; ++k)
            pf.lpcHistory[kPostfilterLpcPast + k] = pf.lpcHistory[kPostfilterLpcPast - kVectorSize + k];
        std::memcpy(pf.speechHistory, yo - kSpeechPast, (kSpeechPast + 1) * sizeof(double));
        for (int k = 1; k <= kVectorSize; ++k)
            pf.speechHistory[kSpeechPast + k] = pf.speechHistory[kSpeechPast + k - kVectorSize];
    }
};

}  // namespace

void postfilterVector(PostfilterState& pf, int32_t vectorCounter, const double input[kVectorSize],
                      double output[kVectorSize]) {
    if (startsStream(pf, vectorCounter)) postfilterReset(pf);
    double* x = lpcHistoryOrigin(pf);
    double* y = speechOrigin(pf);
    postfilterStep(pf, vectorCounter, input, output, x, y);
    for (int i = -kPostfilterLpcPast; i <= -1; ++i) x[i] = x[i + kVectorSize];
    for (int i = -kSpeechPast; i <= 0; ++i) y[i] = y[i + kVectorSize];
}

void postfilterRun(PostfilterState& pf, int32_t vectorCounter, double* vectors, int32_t count) {
    RunHistories h;
    h.load(pf);
    double* xo = h.x + kPostfilterLpcPast;
    double* yo = h.y + kSpeechPast;
    for (int32_t v = 0; v < count; ++v) {
        double* vec = vectors + v * kVectorSize;
        if (startsStream(pf, vectorCounter)) {
            // The start clears the record's histories: that vector goes
            // through the record, and the run goes on from it.
            RunHistories::store(pf, xo, yo);
            postfilterVector(pf, vectorCounter, vec, vec);
            h.load(pf);
            xo = h.x + kPostfilterLpcPast;
            yo = h.y + kSpeechPast;
        } else {
            postfilterStep(pf, vectorCounter, vec, vec, xo, yo);
            xo += kVectorSize;
            yo += kVectorSize;
        }
        vectorCounter = nextVectorCounter(vectorCounter);
    }
    RunHistories::store(pf, xo, yo);
}

}  // namespace celpkit
