// Concealment of lost vectors (loss_concealment.h): the analysis at the start
// of a loss, the excitation of each lost vector, and its decoding through the
// steps of a received vector.
#include "loss_concealment.h"

#include <cmath>

#include "codec_internal.h"
#include "loss_pattern.h"

namespace celpkit {
namespace {

// Normalised correlation of x[n] and x[n - lag] over the analysis window
// (the last kConcealPitchWindow samples of x[0..kConcealHistory-1]); 0 when
// either part is silent.
double pitchCorrelation(const double* x, int32_t lag) {
    double c = 0.0;
    double e0 = 0.0;
    double e1 = 0.0;
    for (int32_t n = kConcealHistory - kConcealPitchWindow; n < kConcealHistory; ++n) {
        c = x[n] * x[n - lag] + c;
        e0 = x[n] * x[n] + e0;
        e1 = x[n - lag] * x[n - lag] + e1;
    }
    if (!(e0 > 0.0) || !(e1 > 0.0)) return 0.0;
    return c / std::sqrt(e0 * e1);
}

// The best lag in lo..hi (ascending, the first of equal values wins).
int32_t bestLag(const double* x, int32_t lo, int32_t hi, double& best) {
    if (lo < kConcealMinPitch) lo = kConcealMinPitch;
    if (hi > kConcealMaxPitch) hi = kConcealMaxPitch;
    int32_t lag = lo;
    best = -2.0;
    for (int32_t k = lo; k <= hi; ++k) {
        const double c = pitchCorrelation(x, k);
        if (c > best) {
            best = c;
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

}  // namespace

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
