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

// Where one vector finds the postfilter's histories: the origins of x[-105..4]
// (its input, for its own analysis), y[-239..5] (the speech for the pitch
// stage), and of the memories of the inverse filter (its inputs), the zero
// section (its inputs) and the pole section (its outputs), each kept as a
// history oldest first (m[-1], z[-1], p[-1] the newest value, m[-10] the
// oldest) instead of the record's newest-first arrays. A vector writes its
// own values at [0..4] (y at [1..5]); moving on is the caller's.
struct Histories {
    double* x;
    double* y;
    double* m;
    double* z;
    double* p;
};

// A vector's automatic gain control: its filtered samples f[1..5], the sums
// of the magnitudes of its input and of f, and where its output goes.
struct GainControl {
    double f[kVectorSize + 1];
    double sumIn;
    double sumOut;
    double* output = nullptr;
};

void gainControl(PostfilterState& pf, const GainControl& g) {
    const double ratio = g.sumOut > 1.0 ? g.sumIn / g.sumOut : 1.0;
    // The scale in a register (output may lie anywhere, so a store to it
    // would force the record's scale to be reloaded).
    double scale = pf.agcScale;
    for (int i = 1; i <= kVectorSize; ++i) {
        scale = (1.0 - kAgcFactor) * ratio + kAgcFactor * scale;
        g.output[i - 1] = g.f[i] * scale;
    }
    pf.agcScale = scale;
}

// postfilterVector on a record that needs no start. With `later`, the
// vector's gain control is left there and the one left there before (if
// any) runs after this vector's filter, beside the next vector's chains
// (nothing but the gain control reads the scale); the caller runs the last.
//
// With `ahead` (in a run): a vector of phase 0 takes the analysis formed
// there if it is ready; a vector of phase 2 given the input of the vector
// after it (`next`, of phase 3) forms the analysis of the vector after that
// (phase 0, the next cycle's first) there, its recursion beside the pitch
// analysis; the caller discards it should that vector not follow.
void postfilterStep(PostfilterState& pf, int32_t vectorCounter, const double input[kVectorSize],
                    double output[kVectorSize], const Histories& h, GainControl* later = nullptr,
                    ShortTermAhead* ahead = nullptr, const double* next = nullptr) {
    pf.expectedCounter = nextVectorCounter(vectorCounter);
    const int32_t phase = adaptationPhase(vectorCounter);
    if (phase == 0) {
        if (ahead != nullptr && ahead->ready) {
            ahead->commit(pf);
            ahead->ready = false;
        } else {
            postfilterShortTermAnalysis(pf, h.x);
        }
    }

    // The input is copied into the state before any output is written, so
    // input and output may share storage.
    double u[kVectorSize];
    for (int k = 0; k < kVectorSize; ++k) u[k] = input[k];
    postfilterAddInput(h.x, h.y, u);
    postfilterResidual(pf, u, h.m);
    if (phase == 2) {
        if (ahead != nullptr && next != nullptr) {
            // The next cycle's window ends with the vector after this one,
            // whose input goes where its own step will put it again.
            for (int k = 0; k < kVectorSize; ++k) h.x[kVectorSize + k] = next[k];
            ahead->prepare(pf, h.x + 2 * kVectorSize);
            postfilterPitchAnalysis(pf, h.y, ahead);
        } else {
            postfilterPitchAnalysis(pf, h.y);
        }
    }
    if (phase == 0) postfilterCoefficientUpdate(pf);

    // y[-239..5]; y[1..5] is the new vector, which the move leaves in place.
    const double* y = h.y;
    double f[kVectorSize + 1];  // f[1..5]
    const int p = pf.pitchPeriod;
    for (int i = 1; i <= kVectorSize; ++i) f[i] = (y[i - p] * pf.ltpZeroCoeff + y[i]) * pf.ltpGain;

    // Before sample i (1..5), the sections' memories zm[k] and pm[k] are
    // their input and output k samples back: z[i - 1 - k], p[i - 1 - k].
    // The newest pole-section output, pm[i - 2], is carried in a register:
    // a load of it from where the sample before just stored it would wait
    // for the store, on the chain from sample to sample.
    double* zm = h.z;
    double* pm = h.p;
    const double* zc = pf.zeroCoeffs;
    const double* pc = pf.poleCoeffs;
    const double tilt = pf.tiltCoeff;
    double newest = pm[-1];
    // The zero section's five sums first: they read only its inputs, so the
    // pole section's chains, sample after sample, do not queue behind them.
    for (int i = 1; i <= kVectorSize; ++i) zm[i - 1] = f[i];
    double zs[kVectorSize + 1];
    for (int i = 1; i <= kVectorSize; ++i) {
        double v = f[i];
        for (int k = kPostfilterOrder; k >= 1; --k) v = v + zc[k] * zm[i - 1 - k];
        zs[i] = v;
    }
    for (int i = 1; i <= kVectorSize; ++i) {
        double v = zs[i];
        for (int k = kPostfilterOrder; k >= 2; --k) v = v - pc[k] * pm[i - 1 - k];
        v = v - pc[1] * newest;
        pm[i - 1] = v;
        // The tilt term's pm[2]: the pole-section output of the previous sample.
        f[i] = v + tilt * newest;
        newest = v;
    }

    GainControl g;
    for (int i = 1; i <= kVectorSize; ++i) g.f[i] = f[i];
    g.sumIn = std::fabs(y[1]);
    g.sumOut = std::fabs(f[1]);
    for (int i = 2; i <= kVectorSize; ++i) {
        g.sumIn = g.sumIn + std::fabs(y[i]);
        g.sumOut = g.sumOut + std::fabs(f[i]);
    }
    g.output = output;
    if (later == nullptr) return gainControl(pf, g);
    if (later->output != nullptr) gainControl(pf, *later);
    *later = g;
}

// A record's newest-first memory of ten values as a history oldest first,
// and back (after `moved` values more).
void memoryToHistory(const double memory[kPostfilterOrder], double* origin) {
    for (int k = 1; k <= kPostfilterOrder; ++k) origin[-k] = memory[k - 1];
}
void historyToMemory(const double* origin, double memory[kPostfilterOrder]) {
    for (int k = 1; k <= kPostfilterOrder; ++k) memory[k - 1] = origin[-k];
}

// The histories of up to `N` vectors: the first vector's at the start of
// each buffer, every later vector's five values on.
template <int N>
struct HistoryBuffers {
    double x[kPostfilterLpcPast + kVectorSize * (N + 1)];
    double y[kSpeechPast + 1 + kVectorSize * (N + 1)];
    double m[kPostfilterOrder + kVectorSize * N];
    double z[kPostfilterOrder + kVectorSize * N];
    double p[kPostfilterOrder + kVectorSize * N];

    Histories load(const PostfilterState& pf) {
        std::memcpy(x, pf.lpcHistory, sizeof pf.lpcHistory);
        std::memcpy(y, pf.speechHistory, sizeof pf.speechHistory);
        const Histories h{x + kPostfilterLpcPast, y + kSpeechPast, m + kPostfilterOrder, z + kPostfilterOrder,
                          p + kPostfilterOrder};
        memoryToHistory(pf.inverseMemory, h.m);
        memoryToHistory(pf.zeroMemory, h.z);
        memoryToHistory(pf.poleMemory, h.p);
        return h;
    }
    // The record as postfilterVector leaves it after the vector before the
    // one whose histories are h: the newest values, and the slots of the
    // current vector holding the last vector again.
    static void store(PostfilterState& pf, const Histories& h) {
        std::memcpy(pf.lpcHistory, h.x - kPostfilterLpcPast, kPostfilterLpcPast * sizeof(double));
        for (int k = 0; k < kVectorSize; ++k)
            pf.lpcHistory[kPostfilterLpcPast + k] = pf.lpcHistory[kPostfilterLpcPast - kVectorSize + k];
        std::memcpy(pf.speechHistory, h.y - kSpeechPast, (kSpeechPast + 1) * sizeof(double));
        for (int k = 1; k <= kVectorSize; ++k)
            pf.speechHistory[kSpeechPast + k] = pf.speechHistory[kSpeechPast + k - kVectorSize];
        historyToMemory(h.m, pf.inverseMemory);
        historyToMemory(h.z, pf.zeroMemory);
        historyToMemory(h.p, pf.poleMemory);
    }
};

void advance(Histories& h) {
    h.x += kVectorSize;
    h.y += kVectorSize;
    h.m += kVectorSize;
    h.z += kVectorSize;
    h.p += kVectorSize;
}

}  // namespace

void postfilterVector(PostfilterState& pf, int32_t vectorCounter, const double input[kVectorSize],
                      double output[kVectorSize]) {
    if (startsStream(pf, vectorCounter)) postfilterReset(pf);
    // The long histories in place in the record, moved on by copying; the
    // memories through small local histories.
    double m[kPostfilterOrder + kVectorSize], z[kPostfilterOrder + kVectorSize], p[kPostfilterOrder + kVectorSize];
    Histories h{lpcHistoryOrigin(pf), speechOrigin(pf), m + kPostfilterOrder, z + kPostfilterOrder,
                p + kPostfilterOrder};
    memoryToHistory(pf.inverseMemory, h.m);
    memoryToHistory(pf.zeroMemory, h.z);
    memoryToHistory(pf.poleMemory, h.p);
    postfilterStep(pf, vectorCounter, input, output, h);
    for (int i = -kPostfilterLpcPast; i <= -1; ++i) h.x[i] = h.x[i + kVectorSize];
    for (int i = -kSpeechPast; i <= 0; ++i) h.y[i] = h.y[i + kVectorSize];
    historyToMemory(h.m + kVectorSize, pf.inverseMemory);
    historyToMemory(h.z + kVectorSize, pf.zeroMemory);
    historyToMemory(h.p + kVectorSize, pf.poleMemory);
}

void postfilterRun(PostfilterState& pf, int32_t vectorCounter, double* vectors, int32_t count) {
    HistoryBuffers<kPostfilterRunVectors> buffers;
    Histories h = buffers.load(pf);
    GainControl later;
    ShortTermAhead ahead;
    for (int32_t v = 0; v < count; ++v) {
        double* vec = vectors + v * kVectorSize;
        if (startsStream(pf, vectorCounter)) {
            // The start clears the record's histories: that vector goes
            // through the record, and the run goes on from it.
            if (later.output != nullptr) gainControl(pf, later);
            later.output = nullptr;
            ahead.ready = false;
            HistoryBuffers<kPostfilterRunVectors>::store(pf, h);
            postfilterVector(pf, vectorCounter, vec, vec);
            h = buffers.load(pf);
        } else {
            // The next cycle's analysis goes ahead when its first vector is
            // in the run.
            const double* next = v + 2 < count ? vec + kVectorSize : nullptr;
            postfilterStep(pf, vectorCounter, vec, vec, h, &later, &ahead, next);
            advance(h);
        }
        vectorCounter = nextVectorCounter(vectorCounter);
    }
    if (later.output != nullptr) gainControl(pf, later);
    HistoryBuffers<kPostfilterRunVectors>::store(pf, h);
}

}  // namespace celpkit
