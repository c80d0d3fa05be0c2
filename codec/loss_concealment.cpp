// Concealment of lost vectors (loss_concealment.h): the analysis at the start
// of a loss, the excitation of each lost vector, and its decoding through the
// steps of a received vector.
#include "loss_concealment.h"

#include <cmath>
#include <cstring>

#include "codec_internal.h"
#include "loss_pattern.h"
#include "simd_kernels.h"

namespace celpkit {
namespace {

// The best lag in lo..hi (ascending, the first of equal values wins).
int32_t bestLag(const double* x, int32_t lo, int32_t hi, double& best) {
    if (lo < kConcealMinPitch) lo = kConcealMinPitch;
    if (hi > kConcealMaxPitch) hi = kConcealMaxPitch;
    double c[kConcealMaxPitch - kConcealMinPitch + 1];
    concealPitchCorrelations(x, lo, hi, c);
    int32_t lag = lo;
    best = -2.0;
    for (int32_t k = lo; k <= hi; ++k) {
        if (c[k - lo] > best) {
            best = c[k - lo];
            lag = k;
        }
    }
    return lag;
}

// The analysis at the first lost vector of a loss.
void startLoss(const CodecState& codec, ConcealmentState& c, const ConcealmentTuning& tuning) {
    // The ring unrolled, oldest first.
    double x[kConcealHistory];
    for (int32_t n = 0; n < kConcealHistory; ++n) x[n] = c.history[(c.historyPos + n) % kConcealHistory];

    double best;
    int32_t period = bestLag(x, kConcealMinPitch, kConcealMaxPitch, best);
    // A multiple of the true period correlates about as well as the period
    // itself: take the shortest submultiple that comes close.
    for (int32_t divisor = 4; divisor >= 2; --divisor) {
        const int32_t centre = (period + divisor / 2) / divisor;
        if (centre - 1 < kConcealMinPitch) continue;
        double score;
        const int32_t lag = bestLag(x, centre - 1, centre + 1, score);
        if (score >= tuning.submultipleRatio * best) {
            period = lag;
            best = score;
            break;
        }
    }

    // Residual of the newest samples through the inverse of the synthesis
    // filter in use: the excitation that continues the signal through it.
    const double* a = codec.synth.synthCoeffs;
    double residual[kConcealHistory];
    const int32_t first = kConcealHistory - (period > kConcealLevelWindow ? period : kConcealLevelWindow);
    for (int32_t n = first; n < kConcealHistory; ++n) {
        double v = x[n];
        for (int32_t i = 1; i <= kSynthesisOrder; ++i) v = a[i] * x[n - i] + v;
        residual[n] = v;
    }
    for (int32_t k = 0; k < period; ++k) c.cycle[k] = residual[kConcealHistory - period + k];
    double energy = 0.0;
    for (int32_t n = kConcealHistory - kConcealLevelWindow; n < kConcealHistory; ++n)
        energy = residual[n] * residual[n] + energy;
    c.level = std::sqrt(energy / kConcealLevelWindow);

    double voicing = (best - tuning.voicedLow) / (tuning.voicedHigh - tuning.voicedLow);
    if (!(voicing > 0.0)) voicing = 0.0;
    if (voicing > 1.0) voicing = 1.0;
    c.voicing = voicing;
    c.noiseWeight = std::sqrt(1.0 - voicing * voicing);
    c.pitchPeriod = period;
    c.cyclePos = 0;
}

// The attenuation of sample k of lost vector `run` of a loss: 1 while the
// loss is short, then falling linearly in dB, then 0.
double attenuation(int32_t run, int32_t k, const ConcealmentTuning& tuning) {
    const double position = run + k / 5.0;
    if (position >= tuning.muteVectors) return 0.0;
    if (position < tuning.holdVectors) return 1.0;
    return std::pow(10.0, -(position - tuning.holdVectors) * tuning.fadeDbPerVector / 20.0);
}

// The correlation from its sums, as concealPitchCorrelation forms it.
inline double normalisedCorrelation(double c, double e0, double e1) {
    if (!(e0 > 0.0) || !(e1 > 0.0)) return 0.0;
    return c / std::sqrt(e0 * e1);
}

constexpr int32_t kWindowStart = kConcealHistory - kConcealPitchWindow;

#if CELPKIT_X86_KERNELS
// W lags per vector register (two with SSE2, four with AVX2): lane q of
// block b holds lag L + W b + W - 1 - q, so that the lanes' partners
// x[n - L - W b - W + 1 .. n - L - W b] lie ascending; each lane's sums are
// the scalar loop's, the same IEEE operations in the same order. B blocks a
// pass over the window (more independent sums per sample, so the additions'
// latency overlaps); the lags of a last pass beyond hi are formed and not
// used.
template <int W>
struct LagLanes {
    typedef double type __attribute__((vector_size(W * sizeof(double))));
};
template <int W, int B>
__attribute__((always_inline)) inline void pitchCorrelationLanes(const double* x, int32_t lo, int32_t hi,
                                                                 double* c) {
    typedef typename LagLanes<W>::type Lanes;
    static_assert(kConcealMaxPitch + W * B - 1 <= kWindowStart, "the partners of a pass lie inside x");
    double e0 = 0.0;
    for (int32_t n = kWindowStart; n < kConcealHistory; ++n) e0 = x[n] * x[n] + e0;
    for (int32_t lag = lo; lag <= hi; lag += W * B) {
        Lanes cs[B] = {}, es[B] = {};
        for (int32_t n = kWindowStart; n < kConcealHistory; ++n) {
            Lanes xn;
            for (int q = 0; q < W; ++q) xn[q] = x[n];
            for (int b = 0; b < B; ++b) {
                Lanes p;
                std::memcpy(&p, x + n - lag - W * b - (W - 1), sizeof p);
                cs[b] = xn * p + cs[b];
                es[b] = p * p + es[b];
            }
        }
        for (int32_t l = 0; l < W * B && lag + l <= hi; ++l)
            c[lag + l - lo] = normalisedCorrelation(cs[l / W][W - 1 - l % W], e0, es[l / W][W - 1 - l % W]);
    }
}

void pitchCorrelationsVector(const double* x, int32_t lo, int32_t hi, double* c) {
    pitchCorrelationLanes<2, 4>(x, lo, hi, c);
}

__attribute__((target("avx2"))) void pitchCorrelationsAvx2(const double* x, int32_t lo, int32_t hi, double* c) {
    pitchCorrelationLanes<4, 4>(x, lo, hi, c);
}
#endif

}  // namespace

double concealPitchCorrelation(const double* x, int32_t lag) {
    double c = 0.0;
    double e0 = 0.0;
    double e1 = 0.0;
    for (int32_t n = kWindowStart; n < kConcealHistory; ++n) {
        c = x[n] * x[n - lag] + c;
        e0 = x[n] * x[n] + e0;
        e1 = x[n - lag] * x[n - lag] + e1;
    }
    return normalisedCorrelation(c, e0, e1);
}

void concealPitchCorrelationsForm(KernelForm form, const double* x, int32_t lo, int32_t hi, double* c) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return pitchCorrelationsAvx2(x, lo, hi, c);
    if (form == KernelForm::Vector) return pitchCorrelationsVector(x, lo, hi, c);
#else
    (void)form;
#endif
    for (int32_t k = lo; k <= hi; ++k) c[k - lo] = concealPitchCorrelation(x, k);
}

void concealPitchCorrelations(const double* x, int32_t lo, int32_t hi, double* c) {
    static const KernelForm form = preferredKernelForm();
    concealPitchCorrelationsForm(form, x, lo, hi, c);
}

void concealmentInit(ConcealmentState& c) {
    c = ConcealmentState{};
    c.pitchPeriod = kConcealMinPitch;
    c.noiseState = kConcealNoiseSeed;
}

void concealmentReceived(ConcealmentState& c, int32_t vectorCounter, const double decoded[kVectorSize]) {
    for (int32_t k = 0; k < kVectorSize; ++k) c.history[c.historyPos + k] = decoded[k];
    c.historyPos = c.historyPos + kVectorSize == kConcealHistory ? 0 : c.historyPos + kVectorSize;
    c.lostRun = 0;
    c.nextCounter = nextVectorCounter(vectorCounter);
}

void concealmentResync(ConcealmentState& c, const SynthesisState& synth, int32_t vectorCounter) {
    if (c.nextCounter == vectorCounter) return;
    const double* y = synthesisOrigin(synth);
    for (int32_t n = 0; n < kConcealHistory; ++n) c.history[n] = 0.0;
    // Oldest first from position 0, so that the ring ends at its last slot.
    for (int32_t n = 0; n < kSynthesisPast; ++n) c.history[kConcealHistory - kSynthesisPast + n] = y[n - kSynthesisPast];
    c.historyPos = 0;
    c.lostRun = 0;
    c.nextCounter = vectorCounter;
}

void concealVector(CodecState& codec, ConcealmentState& c, int32_t vectorCounter, double decoded[kVectorSize],
                   const ConcealmentTuning& tuning) {
    if (c.lostRun == 0) startLoss(codec, c, tuning);

    // The log-gain predictor adapts on its schedule, as before a received
    // vector's gain is predicted.
    if (adaptationPhase(vectorCounter) == 1) {
        DecoderScratch scratch;
        updateGainPredictor(codec.gain, scratch);
    }

    double e[kVectorSize];
    for (int32_t k = 0; k < kVectorSize; ++k) {
        const double noise = (2.0 * uniformDraw(c.noiseState) - 1.0) * 1.7320508075688772;  // unit variance
        const double periodic = c.cycle[c.cyclePos];
        c.cyclePos = c.cyclePos + 1 == c.pitchPeriod ? 0 : c.cyclePos + 1;
        const double v = c.voicing * periodic + c.noiseWeight * c.level * noise;
        e[k] = attenuation(c.lostRun, k, tuning) * v;
    }
    synthesizeExcitation(codec, vectorCounter, e, decoded, 1, true);

    for (int32_t k = 0; k < kVectorSize; ++k) c.history[c.historyPos + k] = decoded[k];
    c.historyPos = c.historyPos + kVectorSize == kConcealHistory ? 0 : c.historyPos + kVectorSize;
    if (c.lostRun < INT32_MAX) c.lostRun = c.lostRun + 1;
    c.nextCounter = nextVectorCounter(vectorCounter);
}

}  // namespace celpkit
