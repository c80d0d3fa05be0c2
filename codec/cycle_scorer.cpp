// Scoring of runs of whole adaptation cycles (four vectors from counter
// mod 4 = 0), as scoreCodeword scores them one by one, with the independent
// chains side by side. The decoding is that of decodeCycle
// (cycle_decoder.cpp): the synthesis filter's order-50 recursion interleaved
// product by product with the synthesis of vectors 0 and 1, then vectors 2
// and 3 by the new filter. Beside them run the chains that vector by vector
// would wait for each other and for the decoder, in small pieces (a piece
// overlaps the recursion's chain only if it is about one order's latency):
//   - beside each order of the recursion, one piece of a program
//     (CycleWeighting): the weighting of the input of vectors 0 and 1, the
//     next cycle's first gain vector (the gain chain depends on the
//     codewords only), the gain predictor's analysis, the weighting filter's
//     and the gain predictor's order-10 recursions side by side one order a
//     piece (LevinsonPairSteps), the
//     weighting of the input of vectors 2 and 3 and the next cycle's other
//     gain vectors; and, as the synthesis finishes them, the weighting of
//     the decoded samples of vectors 0 and 1;
//   - during the synthesis of vectors 2 and 3: the weighting of each decoded
//     sample just after the synthesis of the next one and the recursive
//     part of the next cycle's synthesis analysis (it reads only samples
//     from before this cycle), eight lags a sample.
// The weighting filter's window analysis reads only the input (samples before
// each cycle's vector 2), so the analyses of all the cycles of a run are
// formed at the run's start, one after another (RunBuffers::analyseWeighting);
// a piece of the program then takes each cycle's. Formed beside the recursion
// instead, the analysis cost a few per cent more of the scoring time than all
// of them formed at the start.
// A trial decode (no limiting) and the committed decode (limited) differ only
// in the samples of a vector that limiting changes; the committed decode runs
// once, the weighting first takes each vector's samples before limiting (the
// trial, whose error is the score) and, where limiting changed the vector,
// weights it again as limited, which is what the weighting state keeps. So no
// snapshot is saved or restored. The histories of a run are kept in one
// stretch each (RunBuffers, GainHistory). Every value is formed by exactly
// the operations, in exactly the order, of the vector-by-vector path.
#include "cycle_scorer.h"


#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_internal.h"
#include "levinson_beside.h"
#include "simd_kernels.h"
#include "levinson_pair.h"
#include "lpc_analysis.h"


namespace celpkit {

namespace {

// One sample of weightVector: y[n] from x[n-10..n] and y[n-10..n-1].
__attribute__((always_inline)) inline void weightSample(const double* zc, const double* pc, const double* x,
                                                        double* y, int n) {
    double v = x[n];
    for (int i = 1; i <= kWeightingOrder; ++i) v = v + zc[i] * x[n - i];
    for (int i = 1; i <= kWeightingOrder; ++i) v = v - pc[i] * y[n - i];
    y[n] = v;
}

// The log-gain histories of a run in stretches, as the gain chain appends to
// them: origin()[-1] is the newest log-gain, origin()[-10..-1] what lg[-10..-1]
// holds, analysisOrigin()[-34..-1] what h[-34..-1] holds (they start apart:
// codecInit fills them differently). Every so many vectors the newest values
// move to the front, instead of two shifts a vector.
struct GainHistory {
    static constexpr int32_t kCapacity = 64;
    double lg[kLogGainPast + kCapacity];
    double h[kGainAnalysisPast + kCapacity];
    uint32_t n = 0;  // (unsigned: the origins never lie before the arrays)
    bool appended = false;

    void load(const GainState& g) {
        std::memcpy(lg, g.logGainHistory, kLogGainPast * sizeof(double));
        std::memcpy(h, g.gainAnalysisHistory, kGainAnalysisPast * sizeof(double));
        n = 0;
        appended = false;
    }
    const double* origin() const { return lg + kLogGainPast + n; }
    const double* analysisOrigin() const { return h + kGainAnalysisPast + n; }
    void append(double value) {
        if (n == kCapacity) {
            std::memmove(lg, lg + kCapacity, kLogGainPast * sizeof(double));
            std::memmove(h, h + kCapacity, kGainAnalysisPast * sizeof(double));
            n = 0;
        }
        lg[kLogGainPast + n] = value;
        h[kGainAnalysisPast + n] = value;
        ++n;
        appended = true;
    }
    // The histories as decodeVectorStep leaves them: lg[0] and h[0] hold the
    // newest log-gain again.
    void store(GainState& g) const {
        if (!appended) return;
        std::memcpy(g.logGainHistory, origin() - kLogGainPast, kLogGainPast * sizeof(double));
        std::memcpy(g.gainAnalysisHistory, analysisOrigin() - kGainAnalysisPast, kGainAnalysisPast * sizeof(double));
        g.logGainHistory[kLogGainPast] = origin()[-1];
        g.gainAnalysisHistory[kGainAnalysisPast] = origin()[-1];
    }
};

// The gain half of decodeVectorStep for one vector: the gain predicted from
// the previous ten log-gains (predictExcitationGain), the excitation and its
// log-gain (the predictor's update on phase 1 is a step of its own).
void gainStep(const GainState& gain, GainHistory& history, const CodecTables& t, Codeword codeword,
              double e[kVectorSize]) {
    const double m = gainScaledExcitation(t, codeword, predictedGainExponent(gain.gainCoeffs, history.origin(), t), e);
    history.append(10.0 * std::log10(m) - t.logGainOffset);
}

// The log-gain predictor's analysis (as updateGainPredictor forms it);
// returns whether its recursion is to run (the highest lag not zero).
bool gainAnalysis(GainState& gain, const GainHistory& history, const CodecTables& t, DecoderScratch& scratch) {
    hybridWindowAnalysis<double>(history.analysisOrigin(), t.gainWindow, kGainWindow, t.gainDecay,
                                 t.whiteNoiseCorrection, scratch.gainWindowed, gain.gainRecursiveCorr,
                                 scratch.gainCorr);
    if (scratch.gainCorr[kGainOrder] == 0.0) {
        scratch.gainStatus = kStatusSkipped;
        return false;
    }
    return true;
}

void gainBandwidth(GainState& gain, const CodecTables& t, const DecoderScratch& scratch) {
    if (scratch.gainStatus != kStatusOk) return;
    for (int i = 1; i <= kGainOrder; ++i) gain.gainCoeffs[i] = t.gainBandwidth[i - 1] * gain.gainCoeffs[i];
}

// The gain chain of a cycle in five steps: vector 0, the predictor's update
// (phase 1), vectors 1, 2 and 3, for the first cycle of a run (the chain of
// every later one runs in pieces beside the cycle before it: AheadGain).
struct GainChain {
    GainState* gainState;
    const CodecTables* tables;
    GainHistory* history;
    const Codeword* codewords = nullptr;
    double* e = nullptr;
    int32_t step = kSteps;
    static constexpr int32_t kSteps = kCycleVectors + 1;

    void start(const Codeword* cycle, double* excitation) {
        codewords = cycle;
        e = excitation;
        step = 0;
    }
    bool done() const { return step >= kSteps; }
    static constexpr int32_t kUpdateStep = 1;
    bool updateNext() const { return step == kUpdateStep; }
    void next() {
        const int32_t p = step++;
        if (p == kUpdateStep) {
            DecoderScratch scratch;
            if (gainAnalysis(*gainState, *history, *tables, scratch)) {
                levinsonDurbin(scratch.gainCorr, kGainOrder, gainState->gainCoeffs, scratch.reflectionCoeffs,
                               scratch.gainStatus);
                gainBandwidth(*gainState, *tables, scratch);
            }
            return;
        }
        const int32_t v = p == 0 ? 0 : p - 1;
        gainStep(*gainState, *history, *tables, codewords[v], e + v * kVectorSize);
    }
    void finish() {
        while (!done()) next();
    }
};

// The histories of a run of cycles and the run's samples, one stretch each,
// so that nothing is copied from one cycle to the next: y[-115..] decoded
// (committed), s[-60..] input, d[-10..] decoded as the weighting sees it
// (before limiting until the vector's committed values replace them),
// u[-10..] weighted decoded, v[-10..] weighted input.
constexpr size_t kScoringRunCycles = 8;
struct RunBuffers {
    double y[kSynthesisPast + kScoringRunCycles * kCycleSamples];
    double s[kInputPast + kScoringRunCycles * kCycleSamples];
    double d[kWeightingMemory + kScoringRunCycles * kCycleSamples];
    double u[kWeightingMemory + kScoringRunCycles * kCycleSamples];
    double v[kWeightingMemory + kScoringRunCycles * kCycleSamples];
    // The weighting filter's analysis of each cycle of the run
    // (weightingWindowAnalysis on the input before the cycle's vector 2, as
    // adaptWeightingFilter runs it): its correlations, and its recursive part
    // as that analysis leaves it.
    double weightingCorr[kScoringRunCycles][kWeightingOrder + 1];
    double weightingRecursive[kScoringRunCycles][kWeightingOrder + 1];

    // After load(): the analyses of the run's cycles, from the state's
    // recursive part on (the state itself takes each cycle's in turn).
    void analyseWeighting(const WeightingState& w, size_t cycles) {
        double rrec[kWeightingOrder + 1];
        std::memcpy(rrec, w.recursiveCorr, sizeof rrec);
        for (size_t c = 0; c < cycles; ++c) {
            double ws[kWeightingWindow.length()];
            weightingWindowAnalysis(s + kInputPast + c * kCycleSamples + 2 * kVectorSize, w.window, w.recursiveDecay,
                                    ws, rrec, weightingCorr[c]);
            std::memcpy(weightingRecursive[c], rrec, sizeof rrec);
        }
    }

    // Takes the histories from the state and the run's input.
    void load(const CodecState& state, const double* input, size_t cycles) {
        const WeightingState& w = state.weighting;
        std::memcpy(y, state.synth.synthHistory, kSynthesisPast * sizeof(double));
        std::memcpy(s, w.inputHistory, kInputPast * sizeof(double));
        std::memcpy(s + kInputPast, input, cycles * kCycleSamples * sizeof(double));
        std::memcpy(d, w.decodedHistory, kWeightingMemory * sizeof(double));
        std::memcpy(u, w.weightedDecoded, kWeightingMemory * sizeof(double));
        std::memcpy(v, w.weightedInput, kWeightingMemory * sizeof(double));
    }
    // The histories as decodeVectorStep and weightedErrorStep leave them
    // after the run's last vector: the newest samples, then that vector again.
    void store(CodecState& state, size_t cycles) const {
        const size_t n = cycles * kCycleSamples;
        const auto keep = [n](double* history, const double* run, size_t past) {
            std::memcpy(history, run + n, past * sizeof(double));
            std::memcpy(history + past, run + past + n - kVectorSize, kVectorSize * sizeof(double));
        };
        WeightingState& w = state.weighting;
        keep(state.synth.synthHistory, y, kSynthesisPast);
        keep(w.inputHistory, s, kInputPast);
        keep(w.decodedHistory, d, kWeightingMemory);
        keep(w.weightedDecoded, u, kWeightingMemory);
        keep(w.weightedInput, v, kWeightingMemory);
    }
};

// The next cycle's gain chain in pieces: per vector the predicted gain's
// exponent, the excitation and its energy, and the log-gain appended to the
// histories; the predictor's update after the first vector is run by
// CycleWeighting (its analysis, then its recursion beside the weighting
// filter's).
struct AheadGain {
    GainState* gainState;
    const CodecTables* tables;
    GainHistory* history;
    const Codeword* codewords = nullptr;  // the next cycle's; nullptr: no next cycle
    double* e = nullptr;
    double exponent = 0.0;
    double energy = 0.0;

    bool active() const { return codewords != nullptr; }
    void vectorPart(int v, int part) {
        switch (part) {
            case 0:
                exponent = predictedGainExponent(gainState->gainCoeffs, history->origin(), *tables);
                return;
            case 1: energy = gainScaledExcitation(*tables, codewords[v], exponent, e + v * kVectorSize); return;
            default: history->append(10.0 * std::log10(energy) - tables->logGainOffset); return;
        }
    }
};

// The weighting side of one cycle, on the run's stretches (pointers to the
// cycle's first sample), with the next cycle's gain chain, as one program of
// small pieces run in order (step()) beside the synthesis filter's
// recursion:
//   - the weighting of the input samples 0..9 by the old coefficients;
//   - the next cycle's first gain vector;
//   - the weighting filter's analysis, the gain predictor's analysis, their
//     two recursions side by side one order a piece (LevinsonPairSteps), the
//     new coefficients;
//   - the input samples 10..19 by the new coefficients, the next cycle's
//     other three gain vectors between them.
// The decoded samples are weighted apart (weightDecoded) as the synthesis
// finishes them.
struct CycleWeighting {
    WeightingState& w;
    AheadGain& ahead;
    const double* y;         // the committed decoded samples y[0..19]
    const bool* limited;     // per vector: limiting changed a sample
    double* errors;
    const double* s;
    double* d;
    double* u;
    double* v;
    const double* preCorr;       // the cycle's weighting analysis (RunBuffers)
    const double* preRecursive;
    double zeroOld[kWeightingOrder + 1];  // the coefficients of vectors 0 and 1
    double poleOld[kWeightingOrder + 1];
    WeightingScratch scratch;
    DecoderScratch gainScratch;
    LevinsonPairSteps pair;
    bool weightingRuns = false;
    bool gainRuns = false;
    int32_t program = 0;      // next piece (kProgramSteps in all)
    int32_t decodedNext = 0;  // next decoded sample to weight

    static constexpr int32_t kAdaptStart = 2 * kVectorSize;
    static constexpr int32_t kGainFirst = kAdaptStart;                 // 3 pieces
    static constexpr int32_t kWeightingAnalysis = kGainFirst + 3;
    static constexpr int32_t kGainAnalysis = kWeightingAnalysis + 1;
    static constexpr int32_t kPairStart = kGainAnalysis + 1;
    static constexpr int32_t kPairOrders = kPairStart + 1;             // orders 2..10
    static constexpr int32_t kCoefficients = kPairOrders + kWeightingOrder - 1;
    static constexpr int32_t kLater = kCoefficients + 1;                // 10 samples, 9 gain pieces
    static constexpr int32_t kProgramSteps = kLater + (kCycleSamples - kAdaptStart) + 3 * (kCycleVectors - 1);

    CycleWeighting(WeightingState& state, AheadGain& next, RunBuffers& run, size_t cycle, const bool* limitedVectors,
                   double* errorsOut)
        : w(state),
          ahead(next),
          y(run.y + kSynthesisPast + cycle * kCycleSamples),
          limited(limitedVectors),
          errors(errorsOut),
          s(run.s + kInputPast + cycle * kCycleSamples),
          d(run.d + kWeightingMemory + cycle * kCycleSamples),
          u(run.u + kWeightingMemory + cycle * kCycleSamples),
          v(run.v + kWeightingMemory + cycle * kCycleSamples),
          preCorr(run.weightingCorr[cycle]),
          preRecursive(run.weightingRecursive[cycle]) {
        std::memcpy(zeroOld, w.zeroCoeffs, sizeof zeroOld);
        std::memcpy(poleOld, w.poleCoeffs, sizeof poleOld);
    }

    bool programDone() const { return program >= kProgramSteps; }
    // The input samples by the old coefficients are done.
    bool oldInputDone() const { return program >= kAdaptStart; }

    // Runs the next piece that has work (pieces of the gain chain have none
    // without a next cycle, those of a recursion that does not run neither).
    // Inlined into the recursion: a call there would save and restore the
    // recursion's registers around it (measured: 2 % of scoring).
    __attribute__((always_inline)) inline void step() {
        while (!programDone())
            if (piece(program++)) return;
    }

    __attribute__((always_inline)) inline bool piece(int32_t p) {
        if (p < kAdaptStart) {
            weightSample(zeroOld, poleOld, s, v, p);
            return true;
        }
        if (p < kWeightingAnalysis) {
            if (!ahead.active()) return false;
            ahead.vectorPart(0, p - kGainFirst);
            return true;
        }
        if (p == kWeightingAnalysis) {
            // The cycle's analysis, formed at the run's start.
            std::memcpy(scratch.corr, preCorr, sizeof scratch.corr);
            std::memcpy(w.recursiveCorr, preRecursive, sizeof w.recursiveCorr);
            weightingRuns = scratch.corr[kWeightingOrder] != 0.0;
            if (!weightingRuns) scratch.analysisStatus = kStatusSkipped;
            return true;
        }
        if (p == kGainAnalysis) {
            if (!ahead.active()) return false;
            gainRuns = gainAnalysis(*ahead.gainState, *ahead.history, *ahead.tables, gainScratch);
            return true;
        }
        if (p == kPairStart) {
            // A lane whose recursion does not run takes the other's values,
            // which are not stored.
            if (!weightingRuns && !gainRuns) return false;
            const double* r0 = weightingRuns ? scratch.corr : gainScratch.gainCorr;
            const double* r1 = gainRuns ? gainScratch.gainCorr : scratch.corr;
            pair.start(r0, r1, kWeightingOrder);
            return true;
        }
        if (p < kCoefficients) {
            if (pair.done()) return false;
            pair.step();
            return true;
        }
        if (p == kCoefficients) {
            if (!weightingRuns && !gainRuns) return false;
            int32_t status0, status1;
            double unused[kGainOrder + 1];
            pair.store(scratch.lpc, gainRuns ? ahead.gainState->gainCoeffs : unused, status0, status1);
            if (gainRuns) gainScratch.gainStatus = status1;
            if (weightingRuns) {
                scratch.analysisStatus = status0;
                if (status0 == kStatusOk)
                    for (int i = 1; i <= kWeightingOrder; ++i) {
                        w.zeroCoeffs[i] = w.zeroFactors[i - 1] * scratch.lpc[i];
                        w.poleCoeffs[i] = w.poleFactors[i - 1] * scratch.lpc[i];
                    }
            }
            if (gainRuns) gainBandwidth(*ahead.gainState, *ahead.tables, gainScratch);
            return true;
        }
        const int32_t q = p - kLater;
        if (q % 2 == 0 || q >= 2 * 3 * (kCycleVectors - 1)) {
            const int32_t n = q < 2 * 3 * (kCycleVectors - 1) ? q / 2 : q - 3 * (kCycleVectors - 1);
            weightSample(w.zeroCoeffs, w.poleCoeffs, s, v, kAdaptStart + n);
            return true;
        }
        if (!ahead.active()) return false;
        const int32_t g = q / 2;
        ahead.vectorPart(1 + g / 3, g % 3);
        return true;
    }

    // Decoded sample n (its value before limiting is in d[n]); after the last
    // sample of a vector, its error and, where limiting changed the vector,
    // its committed weighting. Needs the input side done for the vector.
    void weightDecoded() {
        const int32_t n = decodedNext++;
        const double* zc = n < kAdaptStart ? zeroOld : w.zeroCoeffs;
        const double* pc = n < kAdaptStart ? poleOld : w.poleCoeffs;
        weightSample(zc, pc, d, u, n);
        if (n % kVectorSize != kVectorSize - 1) return;
        const int32_t q = n / kVectorSize;
        const int32_t first = q * kVectorSize;
        errors[q] = weightedRms(u + first, v + first);
        if (!limited[q]) return;
        for (int k = first; k < first + kVectorSize; ++k) d[k] = y[k];
        for (int k = first; k < first + kVectorSize; ++k) weightSample(zc, pc, d, u, k);
    }

    void finishProgram() {
        while (!programDone()) step();
    }
};


// levinsonDurbin with the synthesis taps interleaved into its sums and a
// piece of the weighting side after each order (levinson_beside.h). The
// taps are all done when it returns, whatever the status; the weighting side
// may not be.
// In vectors of four doubles where the processor has AVX2, of two elsewhere.
template <int W>
__attribute__((always_inline)) inline void recursionBesideScoring(const double* r, int32_t order, double* a,
                                                                  double* k, int32_t& status, SynthesisTaps& side,
                                                                  CycleWeighting& weighting) {
    levinsonBeside<W>(r, order, a, k, status, side, [](int) {}, [&](int) {
        // One piece of the program after each order (pieces before the sums
        // as well were measured slower), and a decoded sample of vectors 0
        // and 1 as soon as the synthesis has finished its vector.
        weighting.step();
        if (weighting.oldInputDone() && weighting.decodedNext < side.ready()) weighting.weightDecoded();
    });
}

#if CELPKIT_X86_KERNELS
__attribute__((target("avx2"))) void levinsonBesideScoringAvx2(const double* r, int32_t order, double* a, double* k,
                                                               int32_t& status, SynthesisTaps& side,
                                                               CycleWeighting& weighting) {
    recursionBesideScoring<4>(r, order, a, k, status, side, weighting);
}
#endif

void levinsonBesideScoring(const double* r, int32_t order, double* a, double* k, int32_t& status, SynthesisTaps& side,
                           CycleWeighting& weighting) {
#if CELPKIT_X86_KERNELS
    static const bool avx2 = kernelFormAvailable(KernelForm::Avx2);
    if (avx2) return levinsonBesideScoringAvx2(r, order, a, k, status, side, weighting);
#endif
    recursionBesideScoring<2>(r, order, a, k, status, side, weighting);
}

}  // namespace

namespace {

// The synthesis filter's analysis (hybridWindowAnalysis as updateSynthesisFilter
// runs it on phase 2) in two parts: the recursive part reads only window
// positions 36..105, samples from before the previous cycle, so it runs
// beside the previous cycle's synthesis; the direct part, which reads the
// newest samples, starts the cycle. Each lag's sums are those of the whole
// analysis.
struct SynthesisAnalysis {
    static constexpr HybridWindowShape kShape = kSynthesisWindow;
    double ws[kShape.length()];
    bool recursiveDone = false;

    // The recursive part in pieces: the windowing, then the lags eight at a
    // time (one piece is about one synthesized sample's latency, so that it
    // overlaps the synthesis chain it runs beside).
    static constexpr int kLagPiece = 8;
    static constexpr int kPieces = 1 + (kShape.order + kLagPiece) / kLagPiece;
    int piece = 0;

    // y: the first sample of the cycle analysed for.
    void recursivePiece(const double* y, const CodecTables& t, double* rrec) {
        const int p = piece++;
        if (p == 0) {
            for (int i = kShape.nonRecursive + 1; i <= kShape.length(); ++i)
                ws[i - 1] = y[-i] * t.synthWindow[i - 1];
        } else {
            const int lo = (p - 1) * kLagPiece;
            const int hi = std::min(lo + kLagPiece - 1, kShape.order);
            double sums[kLagPiece];
            lagSums<double>(ws, kShape.nonRecursive + 1, kShape.nonRecursive + kShape.recursive, lo, hi, sums);
            for (int k = lo; k <= hi; ++k) rrec[k] = rrec[k] * t.synthDecay + sums[k - lo];
        }
        if (piece == kPieces) recursiveDone = true;
    }
    void recursivePart(const double* y, const CodecTables& t, double* rrec) {
        while (piece < kPieces) recursivePiece(y, t, rrec);
    }
    void finish(const double* y, const CodecTables& t, double* rrec, double* r) {
        if (!recursiveDone) recursivePart(y, t, rrec);
        recursiveDone = false;
        piece = 0;
        for (int i = 1; i <= kShape.nonRecursive; ++i) ws[i - 1] = y[-i] * t.synthWindow[i - 1];
        // Lags 0..51, as the cycle decoder sums them (lag 51 is not used).
        double sums[kShape.order + 2];
        lagSums<double>(ws, 1, kShape.nonRecursive, 0, kShape.order + 1, sums);
        for (int k = 0; k <= kShape.order; ++k) r[k] = rrec[k] + sums[k];
        r[0] = t.whiteNoiseCorrection * r[0];
    }
};

// One cycle whose excitations are in e; the next cycle's gain chain (if
// `ahead` was started) runs beside its recursion and is finished on return.
void scoreOneCycle(CodecState& state, const CodecTables& t, RunBuffers& run, size_t cycle, const double* e,
                   AheadGain& ahead, SynthesisAnalysis& analysis, bool nextCycle, double errors[kCycleVectors]) {
    SynthesisState& synth = state.synth;
    bool limited[kCycleVectors] = {false, false, false, false};
    CycleWeighting weighting(state.weighting, ahead, run, cycle, limited, errors);
    double* y = run.y + kSynthesisPast + cycle * kCycleSamples;
    double* d = weighting.d;

    DecoderScratch scratch;
    analysis.finish(y, t, synth.synthRecursiveCorr, scratch.synthCorr);
    SynthesisTaps first{synth.synthCoeffs, e, y, 2 * kVectorSize, 1, t.outputMin, t.outputMax, d, limited};
    first.start();
    if (scratch.synthCorr[kSynthesisOrder] == 0.0) {
        first.finish();
    } else {
        double newCoeffs[kSynthesisOrder + 1];
        int32_t status;
        levinsonBesideScoring(scratch.synthCorr, kSynthesisOrder, newCoeffs, scratch.reflectionCoeffs, status, first,
                              weighting);
        if (status == kStatusOk) {
            synth.synthCoeffs[0] = newCoeffs[0];
            for (int i = 1; i <= kSynthesisOrder; ++i) synth.synthCoeffs[i] = t.synthBandwidth[i - 1] * newCoeffs[i];
        }
    }
    weighting.finishProgram();
    while (weighting.decodedNext < 2 * kVectorSize) weighting.weightDecoded();

    // Vectors 2 and 3 by the new filter, each decoded sample weighted after
    // the synthesis of the next one; the next cycle's gain chain beside.
    // The newest sample is carried in a register: a load of it from where
    // it was just stored (as a pair with its neighbour) would wait for the
    // store.
    const double* a = synth.synthCoeffs;
    double newest = y[2 * kVectorSize - 1];
    for (int k = 2 * kVectorSize; k < kCycleSamples; ++k) {
        double* yk = y + k;
        double v = e[k] - a[1] * newest;
        for (int i = 2; i <= kSynthesisOrder; ++i) v = v - a[i] * yk[-i];
        yk[0] = v;
        d[k] = v;
        newest = v;
        if ((k + 1) % kVectorSize == 0) {
            double* vec = yk - (kVectorSize - 1);
            bool changed = false;
            for (int n = 0; n < kVectorSize; ++n) {
                changed = changed || vec[n] < t.outputMin || vec[n] > t.outputMax;
                if (vec[n] < t.outputMin) vec[n] = t.outputMin;
                if (vec[n] > t.outputMax) vec[n] = t.outputMax;
            }
            limited[k / kVectorSize] = changed;
            newest = yk[0];
        }
        if (k > 2 * kVectorSize) weighting.weightDecoded();
        if (nextCycle && analysis.piece < SynthesisAnalysis::kPieces)
            analysis.recursivePiece(y + kCycleSamples, t, synth.synthRecursiveCorr);
    }
    weighting.weightDecoded();

}

}  // namespace

void scoreWholeCycles(CodecState& state, const double* input, const Codeword* codewords, size_t cycles,
                      double* errors) {
    if (cycles == 0) return;
    const CodecTables& t = codecTables();
    double excitation[2][kCycleSamples];
    RunBuffers run;
    GainHistory gainHistory;
    gainHistory.load(state.gain);
    GainChain firstChain{&state.gain, &t, &gainHistory};
    SynthesisAnalysis analysis;
    firstChain.start(codewords, excitation[0]);
    firstChain.finish();
    for (size_t first = 0; first < cycles; first += kScoringRunCycles) {
        const size_t n = std::min(kScoringRunCycles, cycles - first);
        run.load(state, input + first * kCycleSamples, n);
        run.analyseWeighting(state.weighting, n);
        for (size_t c = first; c < first + n; ++c) {
            const double* e = excitation[c % 2];
            AheadGain ahead{&state.gain, &t, &gainHistory};
            if (c + 1 < cycles) {
                ahead.codewords = codewords + (c + 1) * kCycleVectors;
                ahead.e = excitation[(c + 1) % 2];
            }
            scoreOneCycle(state, t, run, c - first, e, ahead, analysis, c + 1 < cycles, errors + c * kCycleVectors);
        }
        run.store(state, n);
    }
    gainHistory.store(state.gain);
}

}  // namespace celpkit
