// Several encoder streams side by side (stream_group_encoder.h). Every stream
// runs exactly the parts of searchAdaptedVector (fast_search.h) in their
// order on its own record; only the order in which the streams' parts are
// issued differs, so each stream's values are those of coding it alone.
#include "stream_group_encoder.h"

#include <cstring>

#include "codec_internal.h"
#include "fast_search.h"
#include "levinson_pair.h"
#include "lpc_analysis.h"
#include "simd_kernels.h"

namespace celpkit {

using namespace fast_search;

namespace {

constexpr int kMaxGroup = kEncoderGroup;

// One stream's search of the current vector, kept between its parts.
struct GroupSearch {
    double input[kVectorSize];
    SearchSetup setup;
    SearchResponses responses;
    FastScores scores;
    double threshold;
    bool trustBounds;
    Codeword chosen;
};

// Levinson-Durbin recursions of one order on r[i] into a[i] (status[i]),
// each exactly as a call of its own, four, two or one at a time side by side.
void recursions(int m, const double* const* r, double* const* a, int32_t order, int32_t* status) {
    int i = 0;
    if (m >= 3) {
        // A fourth lane, when there are three, recurses on the first one's
        // values again into storage that is not kept.
        double spare[kSynthesisOrder + 1];
        const double* rl[4];
        double* al[4];
        for (int l = 0; l < 4; ++l) {
            rl[l] = r[l < m ? l : 0];
            al[l] = l < m ? a[l] : spare;
        }
        int32_t laneStatus[4];
        levinsonQuad(rl, order, al, laneStatus);
        for (int l = 0; l < 4 && l < m; ++l) status[l] = laneStatus[l];
        i = 4 < m ? 4 : m;
    }
    for (; i + 1 < m; i += 2) levinsonPair(r[i], r[i + 1], order, a[i], a[i + 1], status[i], status[i + 1]);
    for (; i < m; ++i) {
        double k[kSynthesisOrder + 1];
        levinsonDurbin(r[i], order, a[i], k, status[i]);
    }
}

// A backward adaptation of n streams: each one's window analysis
// (`analyse(j, scratch, coeffs)` returns stream j's correlations and sets the
// coefficients it adapts), then their recursions side by side, then each
// one's bandwidth expansion; a stream whose highest lag is exactly zero is
// skipped, as the adaptation of one stream skips it.
template <typename Analyse>
void adaptStreams(int n, int32_t order, const double* bandwidth, Analyse analyse) {
    DecoderScratch scratch[kMaxGroup];
    const double* r[kMaxGroup] = {};
    double* a[kMaxGroup] = {};
    int32_t status[kMaxGroup];
    int m = 0;
    for (int j = 0; j < n; ++j) {
        double* coeffs = nullptr;
        const double* corr = analyse(j, scratch[j], coeffs);
        if (corr[order] == 0.0) continue;  // skipped
        r[m] = corr;
        a[m++] = coeffs;
    }
    recursions(m, r, a, order, status);
    for (int i = 0; i < m; ++i)
        if (status[i] == kStatusOk)
            for (int k = 1; k <= order; ++k) a[i][k] = bandwidth[k - 1] * a[i][k];
}

// updateSynthesisFilter of n streams.
void updateSynthesisFilters(EncoderStream* const* st, int n) {
    adaptStreams(n, kSynthesisOrder, codecTables().synthBandwidth, [st](int j, DecoderScratch& s, double*& coeffs) {
        SynthesisState& synth = st[j]->codec.synth;
        synthesisFilterAnalysis(synth, s);
        coeffs = synth.synthCoeffs;
        return static_cast<const double*>(s.synthCorr);
    });
}

// updateGainPredictor of n streams.
void updateGainPredictors(EncoderStream* const* st, int n) {
    adaptStreams(n, kGainOrder, codecTables().gainBandwidth, [st](int j, DecoderScratch& s, double*& coeffs) {
        GainState& gain = st[j]->codec.gain;
        gainPredictorAnalysis(gain, s);
        coeffs = gain.gainCoeffs;
        return static_cast<const double*>(s.gainCorr);
    });
}

template <int N>
void adaptGroup(EncoderStream* const* st, int32_t phase) {
    if (phase == 1) updateGainPredictors(st, N);
    if (phase == 2) {
        updateSynthesisFilters(st, N);
        for (int j = 0; j < N; ++j) adaptWeightingFilter(st[j]->codec.weighting);
    }
}

// The synthesis of the chosen excitations with limiting, the streams' five
// samples side by side (each exactly synthesizeVector's order).
template <int N>
void synthesizeGroup(EncoderStream* const* st, const double (*e)[kVectorSize]) {
    const CodecTables& t = codecTables();
    double* y[N];
    const double* a[N];
    for (int j = 0; j < N; ++j) {
        y[j] = synthesisOrigin(st[j]->codec.synth);
        a[j] = st[j]->codec.synth.synthCoeffs;
    }
    for (int k = 0; k < kVectorSize; ++k) {
        double v[N];
        for (int j = 0; j < N; ++j) v[j] = e[j][k];
        for (int i = 1; i <= kSynthesisOrder; ++i)
            for (int j = 0; j < N; ++j) v[j] = v[j] - a[j][i] * y[j][k - i];
        for (int j = 0; j < N; ++j) y[j][k] = v[j];
    }
    for (int j = 0; j < N; ++j)
        for (int k = 0; k < kVectorSize; ++k) {
            if (y[j][k] < t.outputMin) y[j][k] = t.outputMin;
            if (y[j][k] > t.outputMax) y[j][k] = t.outputMax;
        }
}

// scanCandidates over all shapes, in two passes: first the shapes whose
// lowest score passes, without a branch per shape (usually one or two pass),
// then their codewords in order; the same candidates in the same order. (In
// a group the branchless pass is the faster; a single stream's search keeps
// the one pass of scanCandidates, which is faster there.)
int scanCandidatesCompact(const FastScores& scores, const FastSearchCache& cache, double gain, double threshold,
                          Codeword* candidate) {
    int passing[kShapeCount];
    int count = 0;
    for (int s = 0; s < kShapeCount; ++s) {
        passing[count] = s;
        count += scores.lowest[s] <= threshold ? 1 : 0;
    }
    int candidates = 0;
    for (int p = 0; p < count; ++p) {
        const int s = passing[p];
        for (int g = 0; g < kGainCount; ++g) {
            const Codeword cw = kGainCount * s + g;
            if (fastScore(scores, cache, gain, cw) <= threshold) candidate[candidates++] = cw;
        }
    }
    return candidates;
}

// weightVector (codec_internal.h) of each stream's x into its y, the
// streams' samples side by side (each exactly weightVector's order).
template <int N>
void weightGroup(EncoderStream* const* st, const double* const* x, double* const* y) {
    for (int n = 0; n < kVectorSize; ++n) {
        double v[N];
        for (int j = 0; j < N; ++j) v[j] = x[j][n];
        for (int i = 1; i <= kWeightingOrder; ++i)
            for (int j = 0; j < N; ++j) v[j] = v[j] + st[j]->codec.weighting.zeroCoeffs[i] * x[j][n - i];
        for (int i = 1; i <= kWeightingOrder; ++i)
            for (int j = 0; j < N; ++j) v[j] = v[j] - st[j]->codec.weighting.poleCoeffs[i] * y[j][n - i];
        for (int j = 0; j < N; ++j) y[j][n] = v[j];
    }
}

// prepareWeightedInput of every stream, their weightings side by side.
template <int N>
void prepareWeightedInputs(EncoderStream* const* st, GroupSearch* g) {
    double s[N][kWeightingMemory + kVectorSize], v[N][kWeightingMemory + kVectorSize];
    const double* x[N];
    double* y[N];
    for (int j = 0; j < N; ++j) {
        const WeightingState& w = st[j]->codec.weighting;
        g[j].setup.gain = predictExcitationGain(st[j]->codec.gain);
        std::memcpy(s[j], inputOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
        std::memcpy(v[j], weightedInputOrigin(w) - kWeightingMemory, kWeightingMemory * sizeof(double));
        for (int k = 0; k < kVectorSize; ++k) s[j][kWeightingMemory + k] = g[j].input[k];
        x[j] = s[j] + kWeightingMemory;
        y[j] = v[j] + kWeightingMemory;
    }
    weightGroup<N>(st, x, y);
    for (int j = 0; j < N; ++j)
        for (int k = 0; k < kVectorSize; ++k) g[j].setup.weightedInput[k] = v[j][kWeightingMemory + k];
}

template <int N>
void encodeVectorGroup(EncoderStream* const* st, const int16_t* const* samples, size_t v, int16_t* const* codewords,
                       KernelForm form) {
    GroupSearch g[N];
    const int32_t phase = adaptationPhase(st[0]->vectorCounter);
    adaptGroup<N>(st, phase);
    for (int j = 0; j < N; ++j) {
        const int16_t* x = samples[j] + v * kVectorSize;
        for (int k = 0; k < kVectorSize; ++k) g[j].input[k] = x[k] / kSignalScale;
    }
    prepareWeightedInputs<N>(st, g);
    for (int j = 0; j < N; ++j) historySumsFirst(st[j]->codec, g[j].responses);
    for (int j = 0; j < N; ++j) historySumsRest(st[j]->codec, g[j].responses);
    for (int j = 0; j < N; ++j) prepareResponses(st[j]->codec, st[j]->searchCache, g[j].responses, g[j].setup);
    for (int j = 0; j < N; ++j) searchBounds(st[j]->codec, g[j].responses, st[j]->searchCache.responses, g[j].setup);
    for (int j = 0; j < N; ++j)
        scoreAllCodewordsForm(form, g[j].setup.impulse, g[j].setup.target, g[j].setup.gain, st[j]->searchCache,
                              g[j].scores);
    for (int j = 0; j < N; ++j) {
        g[j].threshold = candidateThreshold(g[j].setup, g[j].scores, g[j].trustBounds);
    }
    for (int j = 0; j < N; ++j) {
        Codeword candidate[kCodebookSize];
        int candidates = 0;
        if (g[j].trustBounds) {
            candidates =
                scanCandidatesCompact(g[j].scores, st[j]->searchCache, g[j].setup.gain, g[j].threshold, candidate);
        } else {
            for (Codeword cw = 0; cw < kCodebookSize; ++cw) candidate[candidates++] = cw;
        }
        g[j].chosen = chooseCandidate(st[j]->codec, g[j].setup, candidate, candidates);
    }
    double e[N][kVectorSize];
    for (int j = 0; j < N; ++j) commitExcitation(st[j]->codec, g[j].setup, g[j].chosen, e[j]);
    synthesizeGroup<N>(st, e);
    const double* d[N];
    double* u[N];
    for (int j = 0; j < N; ++j) {
        storeCommitted(st[j]->codec, g[j].setup, g[j].input);
        d[j] = decodedOrigin(st[j]->codec.weighting);
        u[j] = weightedDecodedOrigin(st[j]->codec.weighting);
    }
    weightGroup<N>(st, d, u);
    for (int j = 0; j < N; ++j) {
        moveHistories(st[j]->codec);
        codewords[j][v] = static_cast<int16_t>(g[j].chosen);
        st[j]->vectorCounter = nextVectorCounter(st[j]->vectorCounter);
    }
}

template <int N>
void encodeGroup(EncoderStream* const* st, const int16_t* const* samples, size_t vectorCount,
                 int16_t* const* codewords) {
    static const KernelForm form = preferredKernelForm();
    for (size_t v = 0; v < vectorCount; ++v) encodeVectorGroup<N>(st, samples, v, codewords, form);
}

}  // namespace

void encodeVectorsGroup(EncoderStream* const* streams, int count, const int16_t* const* samples,
                        size_t vectorCount, int16_t* const* codewords) {
    bool samePhase = count >= 2 && count <= kMaxGroup;
    for (int j = 1; j < count && samePhase; ++j)
        samePhase = adaptationPhase(streams[j]->vectorCounter) == adaptationPhase(streams[0]->vectorCounter);
    if (samePhase && count == 2) return encodeGroup<2>(streams, samples, vectorCount, codewords);
    if (samePhase && count == 3) return encodeGroup<3>(streams, samples, vectorCount, codewords);
    if (samePhase && count == 4) return encodeGroup<4>(streams, samples, vectorCount, codewords);
    for (int j = 0; j < count; ++j) encodeVectors(*streams[j], samples[j], vectorCount, codewords[j]);
}

void encodeStreams(size_t streamCount, const int16_t* const* samples, const size_t* vectorCounts,
                   int16_t* const* codewords, EncoderStream* work) {
    // Up to kMaxGroup streams at a time in the slots of `work`, each from its
    // start; a slot whose stream has ended takes the next stream when the
    // others are in a fresh stream's phase (otherwise they go on to it).
    EncoderStream* slot[kMaxGroup];
    size_t stream[kMaxGroup], done[kMaxGroup];
    bool busy[kMaxGroup] = {};
    for (int l = 0; l < kMaxGroup; ++l) slot[l] = &work[l];
    size_t next = 0;
    constexpr size_t kChunk = 1024;  // vectors a step at most
    for (;;) {
        int active = 0;
        bool aligned = true;
        for (int l = 0; l < kMaxGroup; ++l)
            if (busy[l]) {
                ++active;
                aligned = aligned && adaptationPhase(slot[l]->vectorCounter) == 0;
            }
        for (int l = 0; l < kMaxGroup && aligned; ++l) {
            if (busy[l]) continue;
            while (next < streamCount && vectorCounts[next] == 0) ++next;
            if (next == streamCount) break;
            encoderInit(*slot[l]);
            stream[l] = next++;
            done[l] = 0;
            busy[l] = true;
            ++active;
        }
        if (active == 0) break;
        // The step: at most what every stream has left; when a stream is
        // waiting for a slot, no further than the next cycle's start.
        size_t step = kChunk;
        bool waiting = active < kMaxGroup;
        if (waiting) {
            size_t probe = next;
            while (probe < streamCount && vectorCounts[probe] == 0) ++probe;
            waiting = probe < streamCount;
        }
        EncoderStream* group[kMaxGroup];
        const int16_t* x[kMaxGroup];
        int16_t* cw[kMaxGroup];
        int n = 0;
        for (int l = 0; l < kMaxGroup; ++l) {
            if (!busy[l]) continue;
            const size_t left = vectorCounts[stream[l]] - done[l];
            if (left < step) step = left;
            if (waiting) {
                const size_t toCycle = static_cast<size_t>((4 - adaptationPhase(slot[l]->vectorCounter)) % 4);
                if (toCycle > 0 && toCycle < step) step = toCycle;
            }
            group[n] = slot[l];
            x[n] = samples[stream[l]] + done[l] * kVectorSize;
            cw[n] = codewords[stream[l]] + done[l];
            ++n;
        }
        if (n == 1) {
            encodeVectors(*group[0], x[0], step, cw[0]);
        } else {
            encodeVectorsGroup(group, n, x, step, cw);
        }
        for (int l = 0; l < kMaxGroup; ++l) {
            if (!busy[l]) continue;
            done[l] += step;
            if (done[l] == vectorCounts[stream[l]]) busy[l] = false;
        }
    }
}

}  // namespace celpkit
