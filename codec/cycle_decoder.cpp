// Decoding of a whole adaptation cycle (four vectors from counter mod 4 = 0)
// with the independent chains side by side: the analysis for the synthesis
// filter that the third vector switches to reads only samples before the
// first vector, so its order-50 recursion runs interleaved, tap by tap, with
// the synthesis of the first two vectors (by the old filter); the gain chain
// does not depend on the synthesis at all and runs ahead of it. Every value
// is formed by exactly the operations, in exactly the order, of decodeVector
// on the four vectors one by one, and the state left is the same.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec_internal.h"
#include "cycle_decoder.h"
#include "lpc_analysis.h"

namespace celpkit {

namespace {

// The synthesis of `count` samples, one product at a time, limited per
// vector as decodeVectorStep limits them (after the vector's five samples).
struct SynthesisTaps {
    const double* a;
    const double* e;
    double* y;
    int32_t count;
    int32_t limitOutput;
    double outputMin;
    double outputMax;
    int32_t k = 0;
    int32_t i = 1;
    double v = 0.0;

    void start() {
        if (count > 0) v = e[0];
    }
    bool done() const { return k >= count; }
    __attribute__((always_inline)) inline void tap() {
        v = v - a[i] * y[k - i];
        if (++i > kSynthesisOrder) endSample();
    }
    void endSample() {
        y[k] = v;
        ++k;
        i = 1;
        if (k % kVectorSize == 0 && limitOutput == 1) {
            double* vec = y + (k - kVectorSize);
            for (int n = 0; n < kVectorSize; ++n) {
                if (vec[n] < outputMin) vec[n] = outputMin;
                if (vec[n] > outputMax) vec[n] = outputMax;
            }
        }
        if (k < count) v = e[k];
    }
    void finish() {
        while (!done()) tap();
    }
};

// levinsonDurbin (lpc_analysis.cpp) with the synthesis taps interleaved into
// its sums: the same operations in the same order on the recursion's values.
// The taps are all done when it returns, whatever the status.
void levinsonBesideSynthesis(const double* r, int32_t order, double* a, double* k, int32_t& status,
                             SynthesisTaps& side) {
    status = kStatusOk;
    if (!(r[0] > 0.0)) {
        status = kStatusNoEnergy;
        side.finish();
        return;
    }
    double bufferA[100], bufferB[100];
    double* prev = bufferA;
    double* next = bufferB;
    k[0] = -(r[1] / r[0]);
    prev[0] = 1.0;
    prev[1] = k[0];
    double e = r[0] + r[1] * prev[1];
    if (!(e > 0.0)) {
        status = kStatusUnstable;
        side.finish();
        return;
    }
    double s = 0.0;
    if (order >= 2)
        for (int j = 0; j <= 1; ++j) s = r[2 - j] * prev[j] + s;
    for (int i = 2; i <= order; ++i) {
        const double ki = -(s / e);
        k[i - 1] = ki;
        e = e + ki * s;
        if (!(e > 0.0)) {
            status = kStatusUnstable;
            side.finish();
            return;
        }
        next[0] = 1.0;
        if (i < order) {
            double t = r[i + 1] * next[0] + 0.0;
            int j = 1;
            // Stretches without a sample's end: one product of the
            // synthesis beside each term of the sum.
            while (j <= i - 1 && !side.done()) {
                const int n = std::min(i - j, kSynthesisOrder + 1 - side.i);
                const double* ap = side.a + side.i;
                const double* yp = side.y + side.k - side.i;
                double v = side.v;
                for (int q = 0; q < n; ++q, ++j) {
                    next[j] = prev[j] + ki * prev[i - j];
                    t = r[i + 1 - j] * next[j] + t;
                    v = v - ap[q] * yp[-q];
                }
                side.v = v;
                side.i += n;
                if (side.i > kSynthesisOrder) side.endSample();
            }
            for (; j <= i - 1; ++j) {
                next[j] = prev[j] + ki * prev[i - j];
                t = r[i + 1 - j] * next[j] + t;
            }
            next[i] = ki;
            s = r[1] * next[i] + t;
        } else {
            for (int j = 1; j <= i - 1; ++j) next[j] = prev[j] + ki * prev[i - j];
            next[i] = ki;
        }
        double* swap = prev;
        prev = next;
        next = swap;
    }
    side.finish();
    for (int j = 0; j <= order; ++j) a[j] = prev[j];
}

// The gain half of decodeVectorStep for one vector: the predictor's update on
// phase 1, the excitation and the log-gain histories.
void gainStep(GainState& gain, const CodecTables& t, int32_t phase, Codeword codeword, double e[kVectorSize]) {
    DecoderScratch scratch;
    if (phase == 1) updateGainPredictor(gain, scratch);
    const double excitationGain = predictExcitationGain(gain);
    double* lg = logGainOrigin(gain);
    const double* entry = t.scaledCodebook[codeword];
    for (int k = 0; k < kVectorSize; ++k) e[k] = entry[k] * excitationGain;
    double s = 0.0;
    for (int k = 0; k < kVectorSize; ++k) s = e[k] * e[k] + s;
    double m = s / 5.0;
    if (m < 1.0) m = 1.0;
    lg[0] = 10.0 * std::log10(m) - t.logGainOffset;
    for (int n = -kLogGainPast; n <= -1; ++n) lg[n] = lg[n + 1];
    double* h = gainAnalysisOrigin(gain);
    h[0] = lg[0];
    for (int n = -kGainAnalysisPast; n <= -1; ++n) h[n] = h[n + 1];
}

}  // namespace

void decodeCycle(CodecState& state, const Codeword codewords[kCycleVectors], double decoded[kCycleSamples],
                 int32_t limitOutput) {
    const CodecTables& t = codecTables();
    SynthesisState& synth = state.synth;

    // The excitations of the four vectors.
    double e[kCycleSamples];
    for (int v = 0; v < kCycleVectors; ++v) gainStep(state.gain, t, v, codewords[v], e + v * kVectorSize);

    // The synthesis history and the cycle's samples in one run: y[-115..19].
    double history[kSynthesisPast + kCycleSamples];
    std::memcpy(history, synth.synthHistory, kSynthesisPast * sizeof(double));
    double* y = history + kSynthesisPast;

    // The analysis (updateSynthesisFilter, as on phase 2) beside the
    // synthesis of vectors 0 and 1 by the filter they use.
    DecoderScratch scratch;
    hybridWindowAnalysis<double>(y, t.synthWindow, kSynthesisWindow, t.synthDecay, t.whiteNoiseCorrection,
                                 scratch.synthWindowed, synth.synthRecursiveCorr, scratch.synthCorr);
    SynthesisTaps first{synth.synthCoeffs, e, y, 2 * kVectorSize, limitOutput, t.outputMin, t.outputMax};
    first.start();
    if (scratch.synthCorr[kSynthesisOrder] == 0.0) {
        first.finish();
    } else {
        // The old coefficients are read by the taps while the recursion
        // forms the new ones in its own buffers.
        double newCoeffs[kSynthesisOrder + 1];
        int32_t status;
        levinsonBesideSynthesis(scratch.synthCorr, kSynthesisOrder, newCoeffs, scratch.reflectionCoeffs, status,
                                first);
        if (status == kStatusOk) {
            synth.synthCoeffs[0] = newCoeffs[0];
            for (int i = 1; i <= kSynthesisOrder; ++i) synth.synthCoeffs[i] = t.synthBandwidth[i - 1] * newCoeffs[i];
        }
    }

    // Vectors 2 and 3 by the new filter.
    for (int k = 0; k < 2 * kVectorSize; ++k) {
        const double* a = synth.synthCoeffs;
        double* yk = y + 2 * kVectorSize + k;
        double v = e[2 * kVectorSize + k];
        for (int i = 1; i <= kSynthesisOrder; ++i) v = v - a[i] * yk[-i];
        yk[0] = v;
        if ((k + 1) % kVectorSize == 0 && limitOutput == 1) {
            double* vec = yk - (kVectorSize - 1);
            for (int n = 0; n < kVectorSize; ++n) {
                if (vec[n] < t.outputMin) vec[n] = t.outputMin;
                if (vec[n] > t.outputMax) vec[n] = t.outputMax;
            }
        }
    }
    for (int k = 0; k < kCycleSamples; ++k) decoded[k] = y[k];

    // The history as decodeVectorStep leaves it: y[-115..-1] the newest
    // samples, y[0..4] the last vector again.
    std::memcpy(synth.synthHistory, history + kCycleSamples, kSynthesisPast * sizeof(double));
    std::memcpy(synth.synthHistory + kSynthesisPast, y + kCycleSamples - kVectorSize, kVectorSize * sizeof(double));
}

}  // namespace celpkit
