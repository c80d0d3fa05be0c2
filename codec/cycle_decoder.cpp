// Decoding of whole adaptation cycles (four vectors from counter mod 4 = 0)
// with the independent chains side by side: the analysis for the synthesis
// filter that the third vector switches to reads only samples before the
// first vector, so its order-50 recursion runs interleaved, tap by tap, with
// the synthesis of the first two vectors (by the old filter). In a run of
// cycles, the work of the next cycle that does not wait for this cycle's
// samples runs in the slots this cycle's chains leave free: the next
// cycle's gain chain (its excitations) beside the last orders of the
// recursion, and the part of its window analysis over samples before this
// cycle beside the synthesis of the last two vectors. Every value is formed
// by exactly the operations, in exactly the order, of decodeVector on the
// vectors one by one, and the state left is the same.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_internal.h"
#include "cycle_decoder.h"
#include "levinson_beside.h"
#include "lpc_analysis.h"
#include "simd_kernels.h"

namespace celpkit {

namespace {


// The gain half of decodeVectorStep for one vector after the predictor's
// update (which phase 1 runs first), in three parts that the cycle decoder
// may run apart: the predicted gain's exponent, the excitation and its
// energy, and the log-gain with the histories' moves.
struct GainParts {
    double exponent;
    double energy;
};
inline void gainExponent(const GainState& gain, GainParts& p) { p.exponent = predictedGainExponent(gain); }
inline void gainExcitation(const CodecTables& t, Codeword codeword, GainParts& p, double e[kVectorSize]) {
    p.energy = gainScaledExcitation(t, codeword, p.exponent, e);
}
inline void gainHistories(GainState& gain, const CodecTables& t, const GainParts& p) {
    double* lg = logGainOrigin(gain);
    lg[0] = 10.0 * std::log10(p.energy) - t.logGainOffset;
    moveHistory<kLogGainPast, 1>(lg);
    double* h = gainAnalysisOrigin(gain);
    h[0] = lg[0];
    moveHistory<kGainAnalysisPast, 1>(h);
}
void gainStep(GainState& gain, const CodecTables& t, Codeword codeword, double e[kVectorSize]) {
    GainParts p;
    gainExponent(gain, p);
    gainExcitation(t, codeword, p, e);
    gainHistories(gain, t, p);
}

// The gain chain of a whole cycle at once.
void cycleExcitations(GainState& gain, const CodecTables& t, const Codeword codewords[kCycleVectors],
                      double e[kCycleSamples]) {
    DecoderScratch scratch;
    gainStep(gain, t, codewords[0], e);
    updateGainPredictor(gain, scratch);
    for (int v = 1; v < kCycleVectors; ++v) gainStep(gain, t, codewords[v], e + v * kVectorSize);
}

// The lags of the synthesis window's recursive part summed by one piece of
// the work ahead.
constexpr int kLagPiece = 8;

// The work of the next cycle that does not wait for this cycle's samples, in
// pieces run one at a time (run()) in the free slots of this cycle's chains:
//   - the gain chain: the excitations of the next cycle's four vectors, with
//     the predictor's update before its second vector (in two pieces);
//   - its synthesis analysis as far as it reads samples before this cycle:
//     the windowed samples at positions 21..105 (x[-21..-105] seen from the
//     next cycle, y[-1..-85] from this one) and the recursive part of every
//     lag (positions 36..55 and their partners).
// The pieces run in this order, each on exactly the values it would see if
// the next cycle ran them itself, and finish() runs whatever is left.
struct AheadWork {
    GainState* gain = nullptr;
    const CodecTables* t = nullptr;
    const Codeword* codewords = nullptr;  // the next cycle's
    double* e = nullptr;                  // its excitations, 20 values
    const double* y = nullptr;            // this cycle's origin in the history
    double* ws = nullptr;                 // the next cycle's windowed samples
    double* rrec = nullptr;               // the synthesis analysis's recursive part
    int piece = kPieces;                  // the next piece; kPieces: nothing to do
    DecoderScratch scratch;

    GainParts parts;

    // Three pieces a vector, and the predictor's update in two after the
    // first vector's.
    static constexpr int kGainPieces = 3 * kCycleVectors + 2;
    static constexpr int kPieces = kGainPieces + 1 + (kSynthesisOrder + kLagPiece) / kLagPiece;

    bool pending() const { return piece < kPieces; }
    void vectorPart(int v, int part) {
        switch (part) {
            case 0: gainExponent(*gain, parts); return;
            case 1: gainExcitation(*t, codewords[v], parts, e + v * kVectorSize); return;
            default: gainHistories(*gain, *t, parts); return;
        }
    }
    void run() {
        if (!pending()) return;
        const int p = piece++;
        if (p < 3) return vectorPart(0, p);
        if (p == 3) return gainPredictorAnalysis(*gain, scratch);
        if (p == 4) return gainPredictorRecursion(*gain, scratch);
        if (p < kGainPieces) return vectorPart((p - 5) / 3 + 1, (p - 5) % 3);
        switch (p) {
            case kGainPieces: {
                // ws[i-1] = x[-i] * w[i-1] for i = 21..105, x[-i] = y[20-i].
                const double* w = t->synthWindow;
                for (int i = kCycleSamples + 1; i <= kSynthesisWindow.length(); ++i)
                    ws[i - 1] = y[kCycleSamples - i] * w[i - 1];
                return;
            }
            default: {
                // hybridWindowLags' recursive part for lags lo..hi (the
                // partners of lag 50 reach the window's last position, 105).
                const int lo = (p - kGainPieces - 1) * kLagPiece;
                const int hi = std::min(lo + kLagPiece - 1, static_cast<int>(kSynthesisOrder));
                constexpr int nn = kSynthesisWindow.nonRecursive, nu = kSynthesisWindow.recursive;
                double sums[kLagPiece];
                lagSumsDouble(ws, nn + 1, nn + nu, lo, hi, sums);
                for (int k = lo; k <= hi; ++k) rrec[k] = rrec[k] * t->synthDecay + sums[k - lo];
                return;
            }
        }
    }
    void finish() {
        while (pending()) run();
    }
};

// The recursion beside the synthesis of vectors 0 and 1 and, once the taps
// are done, one piece of the next cycle's work beside each order; in vectors
// of four doubles where the processor has AVX2, of two elsewhere. A piece
// comes after its order, not before: the processor takes instructions in
// program order, and a piece ahead of an order's sum would hold back the
// instructions of the chain.
template <int W>
__attribute__((always_inline)) inline void recursionBeside(const double* r, double* a, double* k, int32_t& status,
                                                           SynthesisTaps& first, AheadWork& ahead) {
    levinsonBeside<W>(r, kSynthesisOrder, a, k, status, first, [](int) {},
                      [&](int) {
                          if (first.done()) ahead.run();
                      });
}

#if CELPKIT_X86_KERNELS
__attribute__((target("avx2"))) void recursionBesideAvx2(const double* r, double* a, double* k, int32_t& status,
                                                         SynthesisTaps& first, AheadWork& ahead) {
    recursionBeside<4>(r, a, k, status, first, ahead);
}
#endif

void recursionBesideDecoding(const double* r, double* a, double* k, int32_t& status, SynthesisTaps& first,
                             AheadWork& ahead) {
#if CELPKIT_X86_KERNELS
    static const bool avx2 = kernelFormAvailable(KernelForm::Avx2);
    if (avx2) return recursionBesideAvx2(r, a, k, status, first, ahead);
#endif
    recursionBeside<2>(r, a, k, status, first, ahead);
}

}  // namespace

void decodeCycles(CodecState& state, const Codeword* codewords, int32_t cycles, double* decoded,
                  int32_t limitOutput) {
    const CodecTables& t = codecTables();
    SynthesisState& synth = state.synth;
    constexpr int32_t window = kSynthesisWindow.length();
    constexpr int32_t nn = kSynthesisWindow.nonRecursive;

    // The synthesis history and the run's samples in one buffer: the samples
    // of cycle c at y = history + kSynthesisPast + 20 c.
    double history[kSynthesisPast + kRunCycles * kCycleSamples];
    std::memcpy(history, synth.synthHistory, kSynthesisPast * sizeof(double));

    // The excitations and windowed samples of this cycle and of the next.
    double excitations[2][kCycleSamples];
    double windowed[2][window];
    cycleExcitations(state.gain, t, codewords, excitations[0]);

    for (int32_t c = 0; c < cycles; ++c) {
        double* e = excitations[c % 2];
        double* ws = windowed[c % 2];
        double* y = history + kSynthesisPast + c * kCycleSamples;

        AheadWork ahead;
        if (c + 1 < cycles) {
            ahead.gain = &state.gain;
            ahead.t = &t;
            ahead.codewords = codewords + (c + 1) * kCycleVectors;
            ahead.e = excitations[(c + 1) % 2];
            ahead.y = y;
            ahead.ws = windowed[(c + 1) % 2];
            ahead.rrec = synth.synthRecursiveCorr;
            ahead.piece = 0;
        }

        // The analysis (updateSynthesisFilter, as on phase 2). In the first
        // cycle of the run it is formed whole; after that, the windowed
        // samples before the previous cycle and the recursive part are there
        // already.
        DecoderScratch scratch;
        double* r = scratch.synthCorr;
        if (c == 0) {
            hybridWindowAnalysis<double>(y, t.synthWindow, kSynthesisWindow, t.synthDecay, t.whiteNoiseCorrection, ws,
                                         synth.synthRecursiveCorr, r);
        } else {
            for (int i = 1; i <= kCycleSamples; ++i) ws[i - 1] = y[-i] * t.synthWindow[i - 1];
            // Lags 0..51, four to a vector; lag 51 (whose partners reach
            // position 35 + 51 of the window) is not used.
            double sums[kSynthesisOrder + 2];
            lagSumsDouble(ws, 1, nn, 0, kSynthesisOrder + 1, sums);
            for (int k = 0; k <= kSynthesisOrder; ++k) r[k] = synth.synthRecursiveCorr[k] + sums[k];
            r[0] = t.whiteNoiseCorrection * r[0];
        }

        // The recursion beside the synthesis of vectors 0 and 1 by the filter
        // they use, then beside the next cycle's work.
        SynthesisTaps first{synth.synthCoeffs, e, y, 2 * kVectorSize, limitOutput, t.outputMin, t.outputMax};
        first.start();
        if (r[kSynthesisOrder] == 0.0) {
            first.finish();
        } else {
            // The old coefficients are read by the taps while the recursion
            // forms the new ones in its own buffers.
            double newCoeffs[kSynthesisOrder + 1];
            int32_t status;
            recursionBesideDecoding(r, newCoeffs, scratch.reflectionCoeffs, status, first, ahead);
            if (status == kStatusOk) {
                synth.synthCoeffs[0] = newCoeffs[0];
                for (int i = 1; i <= kSynthesisOrder; ++i)
                    synth.synthCoeffs[i] = t.synthBandwidth[i - 1] * newCoeffs[i];
            }
        }

        // Vectors 2 and 3 by the new filter, a piece of the work ahead beside
        // each sample.
        // The newest sample is carried in a register: a load of it from
        // where it was just stored (as a pair with its neighbour) would
        // wait for the store.
        const double* a = synth.synthCoeffs;
        double newest = y[2 * kVectorSize - 1];
        for (int k = 0; k < 2 * kVectorSize; ++k) {
            double* yk = y + 2 * kVectorSize + k;
            double v = e[2 * kVectorSize + k] - a[1] * newest;
            for (int i = 2; i <= kSynthesisOrder; ++i) v = v - a[i] * yk[-i];
            yk[0] = v;
            newest = v;
            ahead.run();
            if ((k + 1) % kVectorSize == 0 && limitOutput == 1) {
                double* vec = yk - (kVectorSize - 1);
                for (int n = 0; n < kVectorSize; ++n) {
                    if (vec[n] < t.outputMin) vec[n] = t.outputMin;
                    if (vec[n] > t.outputMax) vec[n] = t.outputMax;
                }
                newest = yk[0];
            }
        }
        ahead.finish();
    }
    const int32_t samples = cycles * kCycleSamples;
    std::memcpy(decoded, history + kSynthesisPast, samples * sizeof(double));

    // The history as decodeVectorStep leaves it: y[-115..-1] the newest
    // samples, y[0..4] the last vector again.
    std::memcpy(synth.synthHistory, history + samples, kSynthesisPast * sizeof(double));
    std::memcpy(synth.synthHistory + kSynthesisPast, history + kSynthesisPast + samples - kVectorSize,
                kVectorSize * sizeof(double));
}

void decodeCycle(CodecState& state, const Codeword codewords[kCycleVectors], double decoded[kCycleSamples],
                 int32_t limitOutput) {
    decodeCycles(state, codewords, 1, decoded, limitOutput);
}

}  // namespace celpkit
