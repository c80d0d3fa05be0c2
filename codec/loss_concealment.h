// Concealment of lost vectors for the backward-adaptive decoder.
//
// The decoder's predictors adapt from the signal it has itself produced, so a
// lost vector cannot simply be skipped: the decoder must go on producing five
// samples per vector and go on adapting. concealVector makes an excitation
// without a codeword and runs it through the very steps that follow the
// excitation of a received vector (synthesizeExcitation): the vector's
// log-gain enters the log-gain predictor's history, the synthesis filter
// adapts on its schedule, the samples enter the synthesis history (and the
// caller passes them through the postfilter as usual). Received vectors are
// decoded exactly as without loss; the concealment only watches them
// (concealmentReceived) to keep the recent decoded signal at hand.
//
// The excitation of a lost vector (docs/CONCEALMENT.md explains the choices):
//   - At the first lost vector of a loss the recent decoded signal (the last
//     320 samples, before any postfilter) is analysed: the pitch period P
//     (20..140 samples) with the highest normalised correlation over the last
//     160 samples, moved to a submultiple when that correlates nearly as well;
//     the voicing (that correlation); the residual of the last P samples
//     through the current synthesis filter's inverse (the pitch cycle); and
//     the RMS of the residual over the last 80 samples (the level).
//   - Each sample of the excitation is the next sample of the pitch cycle,
//     repeated, weighted by the voicing, plus noise of the residual's level
//     weighted by the rest of the energy, times an attenuation that holds
//     for the first 10 ms of a loss, then falls by 0.25 dB per vector and
//     ends in silence 150 ms into the loss.
// All arithmetic is in double precision in a fixed order, and the noise
// comes from splitmix64 (loss_pattern.h) seeded the same way in every
// stream, so the same stream and pattern give the same bits everywhere.
#pragma once

#include <cstdint>

#include "codec.h"

namespace celpkit {

inline constexpr int32_t kConcealHistory = 320;    // decoded samples kept (64 vectors)
inline constexpr int32_t kConcealMinPitch = 20;
inline constexpr int32_t kConcealMaxPitch = 140;
inline constexpr int32_t kConcealPitchWindow = 160;
inline constexpr int32_t kConcealLevelWindow = 80;
inline constexpr uint64_t kConcealNoiseSeed = 0x63656c706b697431ull;

// The state of the concealment: plain values, no pointers, so the record
// that holds it can be copied and stored.
struct ConcealmentState {
    double history[kConcealHistory];  // ring of the last decoded samples (before any postfilter)
    int32_t historyPos;               // where the next vector goes (0, 5, ..., 315)
    int32_t lostRun;                  // lost vectors in a row so far; 0 once a vector arrives
    int32_t pitchPeriod;              // samples in `cycle`, set at the first lost vector of a loss
    int32_t cyclePos;                 // next sample of `cycle`
    double cycle[kConcealMaxPitch];   // residual of the last pitch cycle before the loss
    double voicing;                   // weight of the cycle, 0..1
    double noiseWeight;               // weight of the noise, sqrt(1 - voicing^2)
    double level;                     // RMS of the residual before the loss
    uint64_t noiseState;              // splitmix64 state of the noise
    int32_t nextCounter;              // vector counter of the next vector the ring expects
};

// The numbers the concealment is made of. The library uses kConcealment;
// the benchmark that chose them can try others.
struct ConcealmentTuning {
    double holdVectors;        // vectors of a loss at full level
    double fadeDbPerVector;    // then the attenuation per vector, dB
    double muteVectors;        // from this vector of a loss on, silence
    double voicedLow;          // correlation at or below which the cycle gets no weight
    double voicedHigh;         // correlation at or above which the noise gets no weight
    double submultipleRatio;   // a submultiple of the period is taken when it correlates this well
};

inline constexpr ConcealmentTuning kConcealment{16.0, 0.25, 240.0, 0.5, 1.0, 0.85};

void concealmentInit(ConcealmentState& c);

// The normalised correlation of x[n] and x[n - lag] over the analysis window
// (the last kConcealPitchWindow samples of x[0..kConcealHistory-1]), each of
// its three sums ascending in n; 0 when either part is silent.
double concealPitchCorrelation(const double* x, int32_t lag);

// Records the decoded vector of a received codeword (before any postfilter)
// and ends a loss.
void concealmentReceived(ConcealmentState& c, int32_t vectorCounter, const double decoded[kVectorSize]);

// For a stream whose vectors were decoded elsewhere (the batch decoder's
// lanes, which keep no ring): unless the ring already ends just before
// `vectorCounter`, it is set from the 115 decoded samples the synthesis
// history keeps, the older part silent, and any loss is over.
void concealmentResync(ConcealmentState& c, const SynthesisState& synth, int32_t vectorCounter);

// Makes the five samples of one lost vector, advancing `codec` as a received
// vector would (log-gain history, log-gain predictor and synthesis filter on
// their schedule, limiting to +-4095). `decoded` receives the samples in
// codec scale, for the postfilter and the output as usual.
void concealVector(CodecState& codec, ConcealmentState& c, int32_t vectorCounter, double decoded[kVectorSize],
                   const ConcealmentTuning& tuning = kConcealment);

}  // namespace celpkit
