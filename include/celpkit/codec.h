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
// Constant tables

struct CodecTables {
    double gainWindow[34];          // w[1..34] at [0..33]
    double gainDecay;
    double gainBandwidth[10];       // c[1..10] at [0..9]
    double logGainMin;
    double logGainMax;
    double logGainOffset;
    double synthWindow[105];        // w[1..105] at [0..104]
    double synthDecay;
    double synthBandwidth[50];      // f[1..50] at [0..49]
    double outputMin;
    double outputMax;
    double scaledCodebook[kCodebookSize][kVectorSize];
    double whiteNoiseCorrection;
    double shapeCodebook[128][kVectorSize];
    double gainCodebook[8];
};

// The shared tables, built on first use.
const CodecTables& codecTables();

// ---------------------------------------------------------------------------
// Per-stream codec state

struct GainState {                  // 68 values
    double logGainHistory[11];      // lg[-10..0]
    double gainAnalysisHistory[35]; // h[-34..0]
    double gainCoeffs[11];          // b[0..10]
    double gainRecursiveCorr[11];   // [0..10]
};

struct SynthesisState {             // 222 values
    double synthRecursiveCorr[51];  // [0..50]
    double synthCoeffs[51];         // a[0..50]
    double synthHistory[120];       // y[-115..4]
};

struct WeightingState {             // 224 values
    double window[60];              // w[1..60] at [0..59]
    double recursiveDecay;
    double zeroFactors[10];         // [1..10] at [0..9]
    double poleFactors[10];         // [1..10] at [0..9]
    // The changing span starts here (143 values).
    double zeroCoeffs[11];          // [0..10]
    double poleCoeffs[11];          // [0..10]
    double decodedHistory[15];      // d[-10..4]
    double weightedDecoded[15];     // u[-10..4]
    double recursiveCorr[11];       // [0..10]
    double inputHistory[65];        // s[-60..4]
    double weightedInput[15];       // v[-10..4]
};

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
    double gainWindowed[34];
    double gainCorr[11];
    double excitationGain;
    double excitation[kVectorSize];
    double synthWindowed[105];
    double synthCorr[51];
    double reflectionCoeffs[50];
};

// Working storage of one weighting adaptation.
struct WeightingScratch {
    int32_t analysisStatus;
    double windowed[60];
    double corr[11];
    double lpc[11];
    double reflection[10];
};

// ---------------------------------------------------------------------------
// Postfilter state

struct PostfilterState {
    // Analysis half.
    double lpcHistory[110];         // x[-105..4]
    double window[105];             // w[1..105] at [0..104]
    double recursiveCorr[51];       // [0..50]
    double lpcCoeffs[11];           // a[0..10]
    double reflectionCoeffs[10];    // k[1..10] at [0..9]
    double inverseMemory[10];       // m[1..10] at [0..9]
    double residual[240];           // r[-139..100]
    int32_t residualPos;
    double lowpassState[3];         // s[1..3] at [0..2]
    double decimated[60];           // e[-34..25]
    int32_t prevPitchPeriod;
    double poleFactors[10];         // [1..10] at [0..9]
    double zeroFactors[10];         // [1..10] at [0..9]
    double speechHistory[245];      // y[-239..5]
    int32_t pitchPeriod;
    double ltpZeroCoeff;
    double ltpGain;
    double zeroCoeffs[11];          // [0..10]
    double poleCoeffs[11];          // [0..10]
    double tiltCoeff;
    // Filtering half.
    double zeroMemory[10];          // zm[1..10] at [0..9]
    double poleMemory[10];          // pm[1..10] at [0..9]
    double agcScale;
    // Stream bookkeeping: 0 in a zero-filled record, whose next call starts
    // the stream; the counter that the next call of the stream will pass.
    int32_t initialised;
    int32_t expectedCounter;
};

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
// the filtered codebook shapes, which change only when the filters do (every
// fourth vector at most). It is checked against the filters on every call, so
// it can never be stale; one per stream, zero-filled before first use.
struct FastSearchCache {
    double impulse[kVectorSize];          // the impulse response the shapes were filtered with
    double filteredShapes[kVectorSize][128];
    double shapeEnergy[128];
    int32_t valid;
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
int32_t nint(double x);

}  // namespace celpkit
