// The low-delay CELP codec: constant tables, per-stream state records and the
// vector operations.
//
// Each stream has its own CodecState (decoder and weighting filter) and, when
// the postfilter is used, its own PostfilterState; the caller owns them and
// passes them by reference, so any number of independent streams can run in
// one process or on several threads. The constant tables are built once and
// shared read-only (codecTables()).
//
// The signal scale is that of the codec: a file sample divided by 8.0.
// Histories are stored oldest first; the algorithms index them through a
// pointer to the first sample of the current vector, so that x[-1] is the
// newest past value.
#pragma once

#include <cstdint>
#include <cstddef>

#if defined(__FAST_MATH__)
#error "celpkit must not be compiled with -ffast-math: its results are defined bit for bit"
#endif

namespace celpkit {

inline constexpr int32_t kVectorSize = 5;
inline constexpr int32_t kCodebookSize = 1024;
inline constexpr double kSignalScale = 8.0;
inline constexpr double kFactorScale = 16384.0;

using Codeword = int32_t;

// ---------------------------------------------------------------------------
// Filter orders and window shapes

inline constexpr int32_t kSynthesisOrder = 50;   // the synthesis filter 1/A(z)
inline constexpr int32_t kGainOrder = 10;        // the log-gain predictor
inline constexpr int32_t kWeightingOrder = 10;   // the weighting filter A(z/0.9)/A(z/0.6)
inline constexpr int32_t kPostfilterOrder = 10;  // the postfilter's short-term stage

// A hybrid window: `order` + 1 lags formed from the newest `nonRecursive`
// samples directly and, through a decaying recursion, from the `recursive`
// samples before them; the window weights nonRecursive + recursive + order
// samples in all (the lags reach that far back).
struct HybridWindowShape {
    int32_t order;
    int32_t nonRecursive;
    int32_t recursive;
    constexpr int32_t length() const { return nonRecursive + recursive + order; }
};
inline constexpr HybridWindowShape kSynthesisWindow{kSynthesisOrder, 35, 20};  // 105 samples
inline constexpr HybridWindowShape kGainWindow{kGainOrder, 20, 4};             // 34 log-gains
inline constexpr HybridWindowShape kWeightingWindow{kWeightingOrder, 30, 20};  // 60 input samples
// The postfilter analyses its input with the synthesis window's shape but
// only lags 0..kPostfilterOrder (and the guard lag kSynthesisOrder).

inline constexpr int32_t kShapeCount = 128;  // excitation shapes, codeword bits 9..3
inline constexpr int32_t kGainCount = 8;     // excitation gains, codeword bits 2..0
// The largest gain magnitude: gainCodebook[kLargestGain] (and its negative).
inline constexpr int32_t kLargestGain = 3;

// Samples of the past that each history keeps before the current vector.
// The synthesis history reaches the window's oldest sample, which lies two
// vectors further back than the window's length (the analysis leaves out the
// two vectors just before the current one).
inline constexpr int32_t kLogGainPast = kGainOrder;                                  // lg[-10..-1]
inline constexpr int32_t kGainAnalysisPast = kGainWindow.length();                   // h[-34..-1]
inline constexpr int32_t kSynthesisPast = kSynthesisWindow.length() + 2 * kVectorSize;  // y[-115..-1]
inline constexpr int32_t kInputPast = kWeightingWindow.length();                     // s[-60..-1]
inline constexpr int32_t kWeightingMemory = kWeightingOrder;                         // d, u, v[-10..-1]

// ---------------------------------------------------------------------------
// Constant tables

struct CodecTables {
    double gainWindow[kGainWindow.length()];            // w[1..34] at [0..33]
    double gainDecay;
    double gainBandwidth[kGainOrder];                   // c[1..10] at [0..9]
    double logGainMin;
    double logGainMax;
    double logGainOffset;
    double synthWindow[kSynthesisWindow.length()];      // w[1..105] at [0..104]
    double synthDecay;
    double synthBandwidth[kSynthesisOrder];             // f[1..50] at [0..49]
    double outputMin;
    double outputMax;
    double scaledCodebook[kCodebookSize][kVectorSize];
    double whiteNoiseCorrection;
    double shapeCodebook[kShapeCount][kVectorSize];
    double gainCodebook[kGainCount];
    double weightingWindow[kWeightingWindow.length()];  // w[1..60] at [0..59]
    double weightingZeroBase;       // the weighting filter's bandwidth bases
    double weightingPoleBase;
};

// The shared tables, built on first use.
const CodecTables& codecTables();

// ---------------------------------------------------------------------------
// Per-stream codec state

// The histories are read through their origins (the accessors below each
// record): a pointer p to the newest entry (lg, h) or to the first sample of
// the current vector (y, s, d, u, v), so that p[-1] is the newest past value.

struct GainState {                  // 68 values
    double logGainHistory[kLogGainPast + 1];          // lg[-10..0]
    double gainAnalysisHistory[kGainAnalysisPast + 1];// h[-34..0]
    double gainCoeffs[kGainOrder + 1];                // b[0..10]
    double gainRecursiveCorr[kGainOrder + 1];         // [0..10]
};
inline double* logGainOrigin(GainState& g) { return g.logGainHistory + kLogGainPast; }
inline const double* logGainOrigin(const GainState& g) { return g.logGainHistory + kLogGainPast; }
inline double* gainAnalysisOrigin(GainState& g) { return g.gainAnalysisHistory + kGainAnalysisPast; }
inline const double* gainAnalysisOrigin(const GainState& g) { return g.gainAnalysisHistory + kGainAnalysisPast; }

struct SynthesisState {             // 222 values
    double synthRecursiveCorr[kSynthesisOrder + 1];   // [0..50]
    double synthCoeffs[kSynthesisOrder + 1];          // a[0..50]
    double synthHistory[kSynthesisPast + kVectorSize];// y[-115..4]
};
inline double* synthesisOrigin(SynthesisState& s) { return s.synthHistory + kSynthesisPast; }
inline const double* synthesisOrigin(const SynthesisState& s) { return s.synthHistory + kSynthesisPast; }

struct WeightingState {             // 224 values
    double window[kWeightingWindow.length()];         // w[1..60] at [0..59]
    double recursiveDecay;
    double zeroFactors[kWeightingOrder];              // [1..10] at [0..9]
    double poleFactors[kWeightingOrder];              // [1..10] at [0..9]
    // The changing span starts here (143 values).
    double zeroCoeffs[kWeightingOrder + 1];           // [0..10]
    double poleCoeffs[kWeightingOrder + 1];           // [0..10]
    double decodedHistory[kWeightingMemory + kVectorSize];  // d[-10..4]
    double weightedDecoded[kWeightingMemory + kVectorSize]; // u[-10..4]
    double recursiveCorr[kWeightingOrder + 1];        // [0..10]
    double inputHistory[kInputPast + kVectorSize];    // s[-60..4]
    double weightedInput[kWeightingMemory + kVectorSize];   // v[-10..4]
};
inline double* inputOrigin(WeightingState& w) { return w.inputHistory + kInputPast; }
inline const double* inputOrigin(const WeightingState& w) { return w.inputHistory + kInputPast; }
inline double* decodedOrigin(WeightingState& w) { return w.decodedHistory + kWeightingMemory; }
inline const double* decodedOrigin(const WeightingState& w) { return w.decodedHistory + kWeightingMemory; }
inline double* weightedDecodedOrigin(WeightingState& w) { return w.weightedDecoded + kWeightingMemory; }
inline const double* weightedDecodedOrigin(const WeightingState& w) { return w.weightedDecoded + kWeightingMemory; }
inline double* weightedInputOrigin(WeightingState& w) { return w.weightedInput + kWeightingMemory; }
inline const double* weightedInputOrigin(const WeightingState& w) { return w.weightedInput + kWeightingMemory; }

struct CodecState {
    GainState gain;
    SynthesisState synth;
    WeightingState weighting;
};

inline constexpr size_t kDecoderSnapshotValues = 290;
inline constexpr size_t kWeightingSnapshotValues = 143;

// The two spans that a trial decode saves and restores, each one block.
struct DecoderSnapshot {
    double values[kDecoderSnapshotValues];
};
struct WeightingSnapshot {
    double values[kWeightingSnapshotValues];
};

void saveDecoderSnapshot(const CodecState& state, DecoderSnapshot& snapshot);
void restoreDecoderSnapshot(CodecState& state, const DecoderSnapshot& snapshot);
void saveWeightingSnapshot(const CodecState& state, WeightingSnapshot& snapshot);
void restoreWeightingSnapshot(CodecState& state, const WeightingSnapshot& snapshot);

// Working storage of one decodeVector call.
struct DecoderScratch {
    int32_t gainStatus;
    int32_t synthStatus;
    double gainWindowed[kGainWindow.length()];
    double gainCorr[kGainOrder + 1];
    double excitationGain;
    double excitation[kVectorSize];
    double synthWindowed[kSynthesisWindow.length()];
    double synthCorr[kSynthesisOrder + 1];
    double reflectionCoeffs[kSynthesisOrder];
};

// Working storage of one weighting adaptation.
struct WeightingScratch {
    int32_t analysisStatus;
    double windowed[kWeightingWindow.length()];
    double corr[kWeightingOrder + 1];
    double lpc[kWeightingOrder + 1];
    double reflection[kWeightingOrder];
};

// ---------------------------------------------------------------------------
// Postfilter state

// The pitch analysis: lags kPitchMin..kPitchMax, found on kPitchWindow
// residual samples (coarsely on the residual decimated by kDecimation).
inline constexpr int32_t kPitchMin = 20;
inline constexpr int32_t kPitchMax = 140;
inline constexpr int32_t kPitchWindow = 100;
inline constexpr int32_t kDecimation = 4;
// Past samples of the postfilter's histories: the analysis window; the
// residual and the decimated residual as far back as the longest lag reaches
// from the window's first sample; the decoded speech as far back as the
// longest lag reaches from the oldest of the kPitchWindow samples before it.
inline constexpr int32_t kPostfilterLpcPast = kSynthesisWindow.length();   // x[-105..-1]
inline constexpr int32_t kResidualPast = kPitchMax - 1;                    // r[-139..0]
inline constexpr int32_t kDecimatedPast = kPitchMax / kDecimation - 1;     // e[-34..0]
inline constexpr int32_t kSpeechPast = kPitchWindow + kPitchMax - 1;       // y[-239..0]

struct PostfilterState {
    // Analysis half.
    double lpcHistory[kPostfilterLpcPast + kVectorSize];          // x[-105..4]
    double window[kSynthesisWindow.length()];                     // w[1..105] at [0..104]
    double recursiveCorr[kSynthesisOrder + 1];                    // [0..50]
    double lpcCoeffs[kPostfilterOrder + 1];                       // a[0..10]
    double reflectionCoeffs[kPostfilterOrder];                    // k[1..10] at [0..9]
    double inverseMemory[kPostfilterOrder];                       // m[1..10] at [0..9]
    double residual[kResidualPast + kPitchWindow + 1];            // r[-139..100]
    int32_t residualPos;
    double lowpassState[3];                                       // s[1..3] at [0..2]
    double decimated[kDecimatedPast + kPitchWindow / kDecimation + 1];  // e[-34..25]
    int32_t prevPitchPeriod;
    double poleFactors[kPostfilterOrder];                         // [1..10] at [0..9]
    double zeroFactors[kPostfilterOrder];                         // [1..10] at [0..9]
    double speechHistory[kSpeechPast + kVectorSize + 1];          // y[-239..5]
    int32_t pitchPeriod;
    double ltpZeroCoeff;
    double ltpGain;
    double zeroCoeffs[kPostfilterOrder + 1];                      // [0..10]
    double poleCoeffs[kPostfilterOrder + 1];                      // [0..10]
    double tiltCoeff;
    // Filtering half.
    double zeroMemory[kPostfilterOrder];                          // zm[1..10] at [0..9]
    double poleMemory[kPostfilterOrder];                          // pm[1..10] at [0..9]
    double agcScale;
    // Stream bookkeeping: 0 in a zero-filled record, whose next call starts
    // the stream; the counter that the next call of the stream will pass.
    int32_t initialised;
    int32_t expectedCounter;
};
inline double* lpcHistoryOrigin(PostfilterState& pf) { return pf.lpcHistory + kPostfilterLpcPast; }
inline double* residualOrigin(PostfilterState& pf) { return pf.residual + kResidualPast; }
inline double* decimatedOrigin(PostfilterState& pf) { return pf.decimated + kDecimatedPast; }
inline double* speechOrigin(PostfilterState& pf) { return pf.speechHistory + kSpeechPast; }
inline const double* speechOrigin(const PostfilterState& pf) { return pf.speechHistory + kSpeechPast; }

// ---------------------------------------------------------------------------
// Operations

// Sets the state of one stream to its starting values and vectorCounter to 0.
// The state record is filled completely (fields without a starting value get 0).
void codecInit(CodecState& state, int32_t& vectorCounter);

enum class DecodeResult { Ok, IllegalCodeword };

// Decodes one codeword into five samples, adapting the log-gain predictor
// (counter mod 4 = 1) and the synthesis filter (counter mod 4 = 2) on the way.
// limitOutput == 1 limits the samples to [-4095, 4095]. A codeword outside
// 0..1023 changes nothing and returns DecodeResult::IllegalCodeword; the
// program then writes "Illegal codeword encountered" and stops.
DecodeResult decodeVector(CodecState& state, int32_t vectorCounter, Codeword codeword,
                          double decoded[kVectorSize], int32_t limitOutput);

// Postfilters one decoded vector. The first call on a zero-filled record
// initialises it (a stream's record must be zero-filled before its first
// call), whatever the counter, and so does a call with counter 0 that does
// not follow on the stream's previous call (a counter started again by
// codecInit); a counter that wraps around to 0 does not start the stream
// again. input and output may be the same storage.
void postfilterVector(PostfilterState& state, int32_t vectorCounter, const double input[kVectorSize],
                      double output[kVectorSize]);

// Weights the input and decoded vectors and returns the RMS of their weighted
// difference; adapts the weighting filter on counter mod 4 = 2.
void weightedError(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                   const double decoded[kVectorSize], double& error);

// The exhaustive search: tries all 1024 codewords on snapshots of the state,
// chooses the one with the smallest weighted error (the highest codeword among
// equal errors) and advances the state by it.
void encodeVector(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                  Codeword& codeword);

// The fast search: chooses exactly the codeword that encodeVector chooses
// (the same tie rule) and leaves exactly the same state, at a small fraction
// of the cost. It scores all codewords from the filters' zero-state responses
// and re-scores exactly only those that rounding could put first.
void encodeVectorFast(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                      Codeword& codeword);

// Working storage that the fast search can keep from one vector to the next:
// the filtered codebook shapes and the filters' zero-state responses with
// their rounding bounds, which change only when the filters do (every fourth
// vector at most). It is checked against the filters on every call, so it
// can never be stale; one per stream, zero-filled (or at least `valid` set to
// 0) before first use.
struct FastSearchImpulse {
    double key[3 * (kVectorSize - 1)];    // a[1..4], zeroCoeffs[1..4], poleCoeffs[1..4] they come from
    double hy[kVectorSize];               // zero-state impulse response of the synthesis filter
    double hu[kVectorSize];               // and of synthesis followed by weighting
    double omega;                         // the codeword-independent sums of the bounds,
    double filteredMagnitude;             // each a bound at every sample
    double excitationSynth;
    double excitationWeighted;
};
struct FastSearchCache {
    FastSearchImpulse responses;          // the responses and their bounds for the filters' first taps
    double impulse[kVectorSize];          // the impulse response the shapes were filtered with
    double filteredShapes[kVectorSize][kShapeCount];
    double shapeEnergy[kShapeCount];
    double maxShapeEnergy;                // the largest of shapeEnergy
    int32_t valid;                        // bit 0: the shapes' part is filled; bit 1: the responses'
};

// The fast search with a cache kept by the caller; same results.
void encodeVectorFast(CodecState& state, FastSearchCache& cache, int32_t vectorCounter,
                      const double input[kVectorSize], Codeword& codeword);

// Scores one codeword (error of the unclipped trial), then advances the state
// with the clipped decode. An illegal codeword changes nothing and returns
// DecodeResult::IllegalCodeword.
DecodeResult scoreCodeword(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                           Codeword codeword, double& error);

// The counter after `vectorCounter`: one more, wrapping around like a 32-bit
// register after 2^31 - 1 vectors instead of overflowing.
inline int32_t nextVectorCounter(int32_t vectorCounter) {
    return static_cast<int32_t>(static_cast<uint32_t>(vectorCounter) + 1u);
}

// The adaptation phase of a vector, 0..3: the counter's remainder modulo 4
// taken as an unsigned 32-bit value, so that the phases run on 0, 1, 2, 3
// without a break when the counter wraps (2^32 is a multiple of 4). Every
// adaptation of the codec is keyed to this one value.
inline int32_t adaptationPhase(int32_t vectorCounter) {
    return static_cast<int32_t>(static_cast<uint32_t>(vectorCounter) % 4u);
}

// Rounds to the nearest integer, halves away from zero, clamped to 32 bits.
inline int32_t nint(double x) {
    double r;
    if (x >= 0.0) {
        r = __builtin_trunc(x + 0.5);
    } else if (x < 0.0) {
        r = __builtin_trunc(x - 0.5);
    } else {
        return 0;  // not a number
    }
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(r);
}


// A constant defined in single precision, used in double precision: the
// nearest float to the written decimal, widened exactly (0.9f gives
// 0.89999997615814208984375, not 0.9). Every such constant of the codec goes
// through this one helper, so that a reader sees at the call which constants
// are of this kind; writing the decimal as a double would change results.
constexpr double widenSingle(float value) { return static_cast<double>(value); }

}  // namespace celpkit
