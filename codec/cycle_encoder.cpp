// Encoding of whole adaptation cycles with the synthesis filter's recursion
// run in pieces beside the searches of the cycle's first two vectors. The
// recursion's values, the coefficients and the recursive part of the
// analysis are those updateSynthesisFilter forms on the third vector (the
// same samples, the same operations in the same order); they enter the
// state only there, so a run that ends before the third vector leaves the
// state as encodeSamples would.
#include "cycle_encoder.h"

#include <cstring>

#include "codec_internal.h"
#include "fast_search.h"
#include "levinson_beside.h"
#include "lpc_analysis.h"
#include "simd_kernels.h"

namespace celpkit {

namespace {

using Steps = LevinsonSteps<4>;

// One order a piece: a piece's chain of dependent operations then lasts
// about as long as the search's instructions that the processor can hold
// beside it.
constexpr int kOrdersPerPiece = 1;

void runOrders(Steps& steps) {
    for (int q = 0; q < kOrdersPerPiece && !steps.done(); ++q) steps.step();
}

#if CELPKIT_X86_KERNELS
__attribute__((target("avx2"))) void runOrdersAvx2(Steps& steps) {
    for (int q = 0; q < kOrdersPerPiece && !steps.done(); ++q) steps.step();
}
#endif

// The analysis formed ahead and its recursion in progress.
struct RecursionAhead {
    Steps steps;
    double r[kSynthesisOrder + 1];
    double rrec[kSynthesisOrder + 1];  // the recursive part once this analysis has run
    double reflection[kSynthesisOrder];
    double windowed[kSynthesisWindow.length()];
    bool skipped = false;  // R[50] = 0: the recursion does not run
    void (*run)(Steps&) = runOrders;

    static void piece(void* context) {
        RecursionAhead& ahead = *static_cast<RecursionAhead*>(context);
        ahead.run(ahead.steps);
    }

    // At the cycle's start: the analysis updateSynthesisFilter forms on
    // the third vector (the window ends with the sample before this cycle).
    void start(const SynthesisState& synth) {
        const CodecTables& t = codecTables();
        std::memcpy(rrec, synth.synthRecursiveCorr, sizeof rrec);
        hybridWindowAnalysis<double>(synthesisOrigin(synth), t.synthWindow, kSynthesisWindow, t.synthDecay,
                                     t.whiteNoiseCorrection, windowed, rrec, r);
        skipped = r[kSynthesisOrder] == 0.0;
        if (!skipped) steps.start(r, kSynthesisOrder, reflection);
    }
    // On the third vector, in place of updateSynthesisFilter.
    void finish(SynthesisState& synth) {
        while (!skipped && !steps.done()) run(steps);
        std::memcpy(synth.synthRecursiveCorr, rrec, sizeof rrec);
        if (skipped || steps.status() != kStatusOk) return;
        const CodecTables& t = codecTables();
        double a[kSynthesisOrder + 1];
        steps.store(a);
        synth.synthCoeffs[0] = a[0];
        for (int i = 1; i <= kSynthesisOrder; ++i) synth.synthCoeffs[i] = t.synthBandwidth[i - 1] * a[i];
    }
};

void encodeWith(EncoderStream& encoder, const int16_t samples[kVectorSize], int16_t& codeword,
                const fast_search::SearchSide* side) {
    double input[kVectorSize];
    inputVector(samples, input);
    Codeword chosen;
    fast_search::searchAdaptedVector(encoder.codec, encoder.searchCache, input, chosen, side);
    codeword = static_cast<int16_t>(chosen);
    encoder.vectorCounter = nextVectorCounter(encoder.vectorCounter);
}

}  // namespace

void encodeCycles(EncoderStream& encoder, const int16_t* samples, size_t vectorCount, int16_t* codewords) {
    RecursionAhead ahead;
#if CELPKIT_X86_KERNELS
    if (kernelFormAvailable(KernelForm::Avx2)) ahead.run = runOrdersAvx2;
#endif
    fast_search::SearchSide side;
    side.run = RecursionAhead::piece;
    side.context = &ahead;
    CodecState& state = encoder.codec;
    size_t v = 0;
    while (v < vectorCount) {
        if (adaptationPhase(encoder.vectorCounter) != 0 || vectorCount - v < 3) {
            Codeword chosen;
            encodeSamples(encoder, samples + v * kVectorSize, chosen);
            codewords[v++] = static_cast<int16_t>(chosen);
            continue;
        }
        ahead.start(state.synth);
        const fast_search::SearchSide* beside = ahead.skipped ? nullptr : &side;
        // Phase 0: no adaptation; phase 1: the gain predictor's.
        encodeWith(encoder, samples + v * kVectorSize, codewords[v], beside);
        ++v;
        adaptForVector(state, encoder.vectorCounter);
        encodeWith(encoder, samples + v * kVectorSize, codewords[v], beside);
        ++v;
        // Phase 2: the synthesis filter from the recursion, and the
        // weighting filter's adaptation.
        ahead.finish(state.synth);
        adaptWeightingFilter(state.weighting);
        encodeWith(encoder, samples + v * kVectorSize, codewords[v], nullptr);
        ++v;
    }
}

}  // namespace celpkit
