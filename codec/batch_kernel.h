// The batch step kernel (batch_decoder.h), one source for every build:
// batch_kernel_plain.cpp, batch_kernel_avx2.cpp and batch_kernel_avx512.cpp
// each define CELPKIT_BATCH_NAMESPACE and include this file, compiled with
// their own instruction set.
//
// Every lane runs the operations of decodeVector (vector_decoder.cpp,
// backward_adaptation.cpp, lpc_analysis.cpp) and postfilterVector
// (postfilter.cpp, postfilter_analysis.cpp) in their order; the vector types
// only do each operation in all lanes at once. Steps that run on some
// vectors only (the analyses) run for all lanes when any lane needs them and
// are stored only in the lanes that needed them, so a lane's values never
// depend on another lane's.
//
// Nothing in this file may be shared with other translation units (all of it
// is in an unnamed namespace apart from the one entry point), because each
// build is compiled for a different processor.
#ifndef CELPKIT_BATCH_NAMESPACE
#error "define CELPKIT_BATCH_NAMESPACE before including batch_kernel.h"
#endif

#include <math.h>
#include <string.h>

#include "batch_decoder.h"

namespace celpkit {
namespace CELPKIT_BATCH_NAMESPACE {
namespace {

constexpr int L = kBatchLanes;
using S = BatchLanes;  // a value of every lane in the state

// The lanes in registers: G vectors of W doubles (the width of the build),
// each operation done on every vector in turn. A V is loaded from and stored
// to the lane-major state (BatchLanes) by plain copies.
constexpr int W = CELPKIT_BATCH_WIDTH / 8;
constexpr int G = L / W;
typedef double N __attribute__((vector_size(CELPKIT_BATCH_WIDTH)));
typedef int64_t NI __attribute__((vector_size(CELPKIT_BATCH_WIDTH)));

// The same vector at any address aligned for a double.
typedef double NU __attribute__((vector_size(CELPKIT_BATCH_WIDTH), aligned(8), may_alias));

struct V {
    N v[G];
    V() = default;
    V(const BatchLanes& x) {
        for (int g = 0; g < G; ++g) v[g] = *reinterpret_cast<const NU*>(x.lane + g * W);
    }
    operator BatchLanes() const {
        BatchLanes x;
        for (int g = 0; g < G; ++g) *reinterpret_cast<NU*>(x.lane + g * W) = v[g];
        return x;
    }
    double operator[](int l) const { return v[l / W][l % W]; }
    void set(int l, double x) { v[l / W][l % W] = x; }
};

// A lane mask: all bits set where a condition holds.
struct M {
    NI m[G];
    bool operator[](int l) const { return m[l / W][l % W] != 0; }
};

inline V splat(double x) {
    V r;
    // x - (+0) is x for every x (-0 included): a broadcast, without the
    // lane-by-lane inserts the element loop gets.
    for (int g = 0; g < G; ++g) r.v[g] = x - N{};
    return r;
}

#define CELPKIT_LANE_OP(op)                                                   \
    inline V operator op(V a, V b) {                                          \
        V r;                                                                  \
        for (int g = 0; g < G; ++g) r.v[g] = a.v[g] op b.v[g];                \
        return r;                                                             \
    }                                                                         \
    inline V operator op(V a, double b) {                                     \
        V r;                                                                  \
        for (int g = 0; g < G; ++g) r.v[g] = a.v[g] op b;                     \
        return r;                                                             \
    }                                                                         \
    inline V operator op(double a, V b) {                                     \
        V r;                                                                  \
        for (int g = 0; g < G; ++g) r.v[g] = a op b.v[g];                     \
        return r;                                                             \
    }
CELPKIT_LANE_OP(+)
CELPKIT_LANE_OP(-)
CELPKIT_LANE_OP(*)
CELPKIT_LANE_OP(/)
#undef CELPKIT_LANE_OP

inline V operator-(V a) {
    V r;
    for (int g = 0; g < G; ++g) r.v[g] = -a.v[g];
    return r;
}

#define CELPKIT_LANE_CMP(op)                                                  \
    inline M operator op(V a, V b) {                                          \
        M r;                                                                  \
        for (int g = 0; g < G; ++g) r.m[g] = a.v[g] op b.v[g];                \
        return r;                                                             \
    }                                                                         \
    inline M operator op(V a, double b) {                                     \
        M r;                                                                  \
        for (int g = 0; g < G; ++g) r.m[g] = a.v[g] op b;                     \
        return r;                                                             \
    }
CELPKIT_LANE_CMP(<)
CELPKIT_LANE_CMP(>)
CELPKIT_LANE_CMP(>=)
CELPKIT_LANE_CMP(==)
CELPKIT_LANE_CMP(!=)
#undef CELPKIT_LANE_CMP

inline M operator&(M a, M b) {
    M r;
    for (int g = 0; g < G; ++g) r.m[g] = a.m[g] & b.m[g];
    return r;
}

inline M laneMask(const bool on[L]) {
    M r;
    for (int l = 0; l < L; ++l) r.m[l / W][l % W] = on[l] ? -1 : 0;
    return r;
}

// The lanes whose counter is on phase p of the cycle (`phase`: each lane's counter mod 4).
inline M phaseMask(const int32_t phase[L], int32_t p) {
    bool on[L];
    for (int l = 0; l < L; ++l) on[l] = phase[l] == p;
    return laneMask(on);
}

inline bool any(M m) {
    NI a = m.m[0];
    for (int g = 1; g < G; ++g) a = a | m.m[g];
    for (int w = 0; w < W; ++w)
        if (a[w] != 0) return true;
    return false;
}

inline V select(M m, V a, V b) {
    V r;
    for (int g = 0; g < G; ++g) r.v[g] = m.m[g] ? a.v[g] : b.v[g];
    return r;
}

// |x| by the sign bit, exactly as fabs.
inline V absolute(V x) {
    V r;
    for (int g = 0; g < G; ++g) {
        NI bits;
        memcpy(&bits, &x.v[g], sizeof bits);
        bits = bits & 0x7fffffffffffffffLL;
        memcpy(&r.v[g], &bits, sizeof bits);
    }
    return r;
}

// sums[k - lo] = sum over positions j = first..last, ascending, of
// ws[j + k - 1] * ws[j - 1], for lags k = lo..hi; four lags side by side
// (the last one to three together).
void lagSums(const V* ws, int first, int last, int lo, int hi, V* sums) {
    const V zero = splat(0.0);
    int k = lo;
    for (; k + 3 <= hi; k += 4) {
        V s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (int j = first; j <= last; ++j) {
            const V x = ws[j - 1];
            const V* y = ws + j + k - 1;
            s0 = y[0] * x + s0;
            s1 = y[1] * x + s1;
            s2 = y[2] * x + s2;
            s3 = y[3] * x + s3;
        }
        sums[k - lo] = s0;
        sums[k - lo + 1] = s1;
        sums[k - lo + 2] = s2;
        sums[k - lo + 3] = s3;
    }
    // The last one to three lags side by side.
    if (k + 2 == hi) {
        V s0 = zero, s1 = zero, s2 = zero;
        for (int j = first; j <= last; ++j) {
            const V x = ws[j - 1];
            const V* y = ws + j + k - 1;
            s0 = y[0] * x + s0;
            s1 = y[1] * x + s1;
            s2 = y[2] * x + s2;
        }
        sums[k - lo] = s0;
        sums[k - lo + 1] = s1;
        sums[k - lo + 2] = s2;
    } else if (k + 1 == hi) {
        V s0 = zero, s1 = zero;
        for (int j = first; j <= last; ++j) {
            const V x = ws[j - 1];
            const V* y = ws + j + k - 1;
            s0 = y[0] * x + s0;
            s1 = y[1] * x + s1;
        }
        sums[k - lo] = s0;
        sums[k - lo + 1] = s1;
    } else if (k == hi) {
        V s0 = zero;
        for (int j = first; j <= last; ++j) s0 = ws[j + k - 1] * ws[j - 1] + s0;
        sums[k - lo] = s0;
    }
}

// The recursive and non-recursive parts of lags lo..hi (hybridWindowLags);
// rrec is stored only in the lanes of `mask`, r gets every lane.
void hybridLags(const V* ws, int nn, int nu, int lo, int hi, double decay, S* rrec, V* r, M mask) {
    V sums[64];
    lagSums(ws, nn + 1, nn + nu, lo, hi, sums);
    V updated[64];
    for (int k = lo; k <= hi; ++k) {
        updated[k - lo] = rrec[k] * decay + sums[k - lo];
        rrec[k] = select(mask, updated[k - lo], rrec[k]);
    }
    lagSums(ws, 1, nn, lo, hi, sums);
    for (int k = lo; k <= hi; ++k) r[k] = updated[k - lo] + sums[k - lo];
}

// Nothing beside a recursion (see SynthesisTapsWith for what can run there).
struct NoTaps {
    void run(int) {}
    template <typename Term>
    void besideTerms(int&, int, Term) {}
    void finish() {}
};

// Levinson-Durbin of the given order on r[0..order] in the lanes of `run`:
// a[0..order] is replaced in the lanes where the recursion succeeds, k[i-1]
// (if k is not null) in the lanes where order i was reached, exactly as
// levinsonDurbin does for each lane. Returns the lanes that succeeded.
// `side` may run a synthesis interleaved (SynthesisTapsWith): some of its taps
// while each order's division is under way, one beside each term of the
// second half of each sum; its taps are all done when this returns, and a[]
// is written only after them.
template <typename Side>
M levinson(const V* r, int order, S* a, S* k, M run, Side& side) {
    constexpr int kTapsPerDivision = 4;
    V bufferA[51], bufferB[51];
    V* prev = bufferA;
    V* next = bufferB;
    M ok = run & (r[0] > 0.0);
    const V k1 = -(r[1] / r[0]);
    if (k != nullptr) k[0] = select(ok, k1, k[0]);
    prev[0] = splat(1.0);
    prev[1] = k1;
    V e = r[0] + r[1] * prev[1];
    ok = ok & (e > 0.0);
    // Each order's coefficient update is formed inside the next order's sum,
    // term by term as the sum needs it: the same operations in the same
    // order, without a second pass over the coefficients.
    V s = splat(0.0);
    for (int j = 0; j <= 1; ++j) s = r[2 - j] * prev[j] + s;
    for (int i = 2; i <= order; ++i) {
        const V ki = -(s / e);
        side.run(kTapsPerDivision);
        if (k != nullptr) k[i - 1] = select(ok, ki, k[i - 1]);
        e = e + ki * s;
        ok = ok & (e > 0.0);
        // next[j] of order i, and the sum of order i + 1 over them. The
        // coefficients j and i - j are formed together from the same two
        // old ones (one load of each for both); the sum takes next[j] in
        // ascending j, the second half from where the first half put it.
        next[0] = splat(1.0);
        const int half = (i - 1) / 2;
        if (i < order) {
            V t = splat(0.0);
            t = r[i + 1] * next[0] + t;
            for (int j = 1; j <= half; ++j) {
                for (int g = 0; g < G; ++g) {
                    const N pa = prev[j].v[g], pb = prev[i - j].v[g];
                    const N nj = pa + ki.v[g] * pb;
                    const N nij = pb + ki.v[g] * pa;
                    t.v[g] = r[i + 1 - j].v[g] * nj + t.v[g];
                    next[j].v[g] = nj;
                    next[i - j].v[g] = nij;
                }
            }
            if (i % 2 == 0) {
                const int j = i / 2;
                for (int g = 0; g < G; ++g) {
                    const N pa = prev[j].v[g];
                    const N nj = pa + ki.v[g] * pa;
                    t.v[g] = r[i + 1 - j].v[g] * nj + t.v[g];
                    next[j].v[g] = nj;
                }
            }
            auto term = [&](int j) {
                for (int g = 0; g < G; ++g) t.v[g] = r[i + 1 - j].v[g] * next[j].v[g] + t.v[g];
            };
            int j = i / 2 + 1;
            side.besideTerms(j, i - 1, term);
            for (; j <= i - 1; ++j) term(j);
            next[i] = ki;
            t = r[1] * next[i] + t;
            s = t;
        } else {
            for (int j = 1; j <= half; ++j) {
                const V pa = prev[j], pb = prev[i - j];
                next[j] = pa + ki * pb;
                next[i - j] = pb + ki * pa;
            }
            if (i % 2 == 0) next[i / 2] = prev[i / 2] + ki * prev[i / 2];
            next[i] = ki;
        }
        V* swap = prev;
        prev = next;
        next = swap;
    }
    side.finish();
    for (int j = 0; j <= order; ++j) a[j] = select(ok, prev[j], a[j]);
    return ok;
}

M levinson(const V* r, int order, S* a, S* k, M run) {
    NoTaps none;
    return levinson(r, order, a, k, run, none);
}

void updateGainPredictor(BatchCodecLanes& c, const CodecTables& t, M mask) {
    const S* h = c.gainAnalysisHistory + c.gainBase + 34;
    V ws[34];
    for (int i = 1; i <= 34; ++i) ws[i - 1] = h[-i] * t.gainWindow[i - 1];
    V r[11];
    hybridLags(ws, 20, 4, 0, 10, t.gainDecay, c.gainRecursiveCorr, r, mask);
    r[0] = t.whiteNoiseCorrection * r[0];
    const M run = mask & (r[10] != 0.0);
    if (!any(run)) return;
    const M ok = levinson(r, 10, c.gainCoeffs, nullptr, run);
    for (int i = 1; i <= 10; ++i) c.gainCoeffs[i] = select(ok, t.gainBandwidth[i - 1] * c.gainCoeffs[i], c.gainCoeffs[i]);
}

void updateSynthesisFilter(BatchCodecLanes& c, const CodecTables& t, M mask) {
    const S* x = c.synthHistory + c.synthBase + 115 - 10;
    V ws[105];
    for (int i = 1; i <= 105; ++i) ws[i - 1] = x[-i] * t.synthWindow[i - 1];
    V r[51];
    hybridLags(ws, 35, 20, 0, 50, t.synthDecay, c.synthRecursiveCorr, r, mask);
    r[0] = t.whiteNoiseCorrection * r[0];
    const M run = mask & (r[50] != 0.0);
    if (!any(run)) return;
    const M ok = levinson(r, 50, c.synthCoeffs, nullptr, run);
    for (int i = 1; i <= 50; ++i)
        c.synthCoeffs[i] = select(ok, t.synthBandwidth[i - 1] * c.synthCoeffs[i], c.synthCoeffs[i]);
}

// The gain half of decodeVectorStep: the predictor's update in the lanes of
// `gainMask` (those on phase 1), the excitation e of the codewords, and the
// log-gain histories. Nothing in it reads the synthesis.
void gainStep(BatchCodecLanes& c, const CodecTables& t, M gainMask, const int32_t codewords[L],
              V e[kVectorSize]) {
    if (any(gainMask)) updateGainPredictor(c, t, gainMask);

    S* lg = c.logGainHistory + c.gainBase + 10;
    const S* b = c.gainCoeffs;
    V g = splat(t.logGainOffset);
    for (int i = 1; i <= 10; ++i) g = g - b[i] * lg[-i];
    g = select(g < t.logGainMin, splat(0.0), g);
    g = select(g > t.logGainMax, splat(60.0), g);
    g = g / 20.0;
    // The lane-by-lane values go through lane-major records, all written
    // before any is read as a vector (a vector read right after a lane's
    // write would wait for it).
    const S gs = g;
    S gain;
    for (int l = 0; l < L; ++l) gain[l] = pow(10.0, gs[l]);
    S entry[kVectorSize];
    for (int l = 0; l < L; ++l) {
        const double* c = t.scaledCodebook[codewords[l]];
        for (int k = 0; k < kVectorSize; ++k) entry[k][l] = c[k];
    }
    for (int k = 0; k < kVectorSize; ++k) e[k] = V(entry[k]) * V(gain);
    V s = splat(0.0);
    for (int k = 0; k < kVectorSize; ++k) s = e[k] * e[k] + s;
    V m = s / 5.0;
    m = select(m < 1.0, splat(1.0), m);
    const S ms = m;
    S logm;
    for (int l = 0; l < L; ++l) logm[l] = log10(ms[l]);
    lg[0] = 10.0 * V(logm) - t.logGainOffset;

    S* h = c.gainAnalysisHistory + c.gainBase + 34;
    h[0] = lg[0];
    // lg[n] = lg[n + 1] (n = -10..-1) and h[n] = h[n + 1] (n = -34..-1), by
    // moving the windows on; the new lg[0] and h[0] keep their old values,
    // as the moves leave them.
    c.gainBase += 1;
    if (c.gainBase == kBatchGainSlack) {
        memmove(c.logGainHistory, c.logGainHistory + kBatchGainSlack, 10 * sizeof(S));
        memmove(c.gainAnalysisHistory, c.gainAnalysisHistory + kBatchGainSlack, 34 * sizeof(S));
        c.gainBase = 0;
    }
    c.logGainHistory[c.gainBase + 10] = c.logGainHistory[c.gainBase + 9];
    c.gainAnalysisHistory[c.gainBase + 34] = c.gainAnalysisHistory[c.gainBase + 33];
}

// The output limits of decodeVectorStep on one vector.
inline void limitVector(S* y, const CodecTables& t) {
    for (int k = 0; k < kVectorSize; ++k) {
        y[k] = select(y[k] < t.outputMin, splat(t.outputMin), y[k]);
        y[k] = select(y[k] > t.outputMax, splat(t.outputMax), y[k]);
    }
}

// decodeVectorStep with limitOutput = 1; `phase` holds each lane's counter
// mod 4.
void decodeStep(BatchCodecLanes& c, const CodecTables& t, const int32_t phase[L], const int32_t codewords[L],
                V decoded[kVectorSize]) {
    const M gainMask = phaseMask(phase, 1);
    const M synthMask = phaseMask(phase, 2);
    V e[kVectorSize];
    gainStep(c, t, gainMask, codewords, e);

    if (any(synthMask)) updateSynthesisFilter(c, t, synthMask);

    S* y = c.synthHistory + c.synthBase + 115;
    const S* a = c.synthCoeffs;
    for (int k = 0; k < kVectorSize; ++k) {
        V v = e[k];
        for (int i = 1; i <= 50; ++i) v = v - a[i] * y[k - i];
        y[k] = v;
    }
    limitVector(y, t);
    for (int k = 0; k < kVectorSize; ++k) decoded[k] = y[k];
    // y[n] = y[n + 5] for n = -115..-1, by moving the window on.
    c.synthBase += 5;
    if (c.synthBase == kBatchSlack) {
        memmove(c.synthHistory, c.synthHistory + kBatchSlack, 115 * sizeof(S));
        c.synthBase = 0;
    }
}

// ---------------------------------------------------------------------------
// A whole adaptation cycle (four vectors, every lane on phase 0 at its start)
// with the independent chains side by side, as cycle_decoder.cpp does for one
// stream: the gain chain runs ahead for the four vectors; the analysis for the
// filter that the third vector switches to reads only samples before the
// first vector, so its order-50 recursion runs beside the synthesis of the
// first two vectors by the old filter, a product of the synthesis at a time.

constexpr int kCycleVectors = 4;
constexpr int kCycleSamples = kCycleVectors * kVectorSize;

// The synthesis of `count` samples, one product at a time; after each
// vector's five samples, vectorEnd(n, y + 5 n) is given the vector's index and
// its samples (LimitEachVector limits them as decodeStep does).
template <typename VectorEnd>
struct SynthesisTapsWith {
    const S* a;
    const V* e;
    S* y;
    int count;
    VectorEnd vectorEnd;
    int k = 0;
    int i = 1;
    V v{};

    void start() {
        k = 0;
        i = 1;
        v = e[0];
    }
    bool done() const { return k >= count; }
    __attribute__((noinline)) void endSample() {
        y[k] = v;
        ++k;
        i = 1;
        if (k % kVectorSize == 0) vectorEnd(k / kVectorSize - 1, y + k - kVectorSize);
        if (k < count) v = e[k];
    }
    void finish() {
        while (!done()) run(51);
    }
    // Up to n taps, not past the end of the sample: the run's products
    // go through a local value. Returns the number done.
    __attribute__((always_inline)) inline int run(int n) {
        if (done()) return 0;
        if (n > 51 - i) n = 51 - i;
        const S* ap = a + i;
        const S* yp = y + k - i;
        V w = v;
        for (int q = 0; q < n; ++q) w = w - ap[q] * yp[-q];
        v = w;
        i += n;
        if (i > 50) endSample();
        return n;
    }
    // The terms j .. last of a sum (`term(j)` adds term j), each with a
    // product of the synthesis beside it, in stretches that end with a
    // sample, until the taps are done; j is left at the first term not yet
    // added.
    template <typename Term>
    __attribute__((always_inline)) inline void besideTerms(int& j, int last, Term term) {
        while (j <= last && !done()) {
            int n = last + 1 - j;
            if (n > 51 - i) n = 51 - i;
            const S* ap = a + i;
            const S* yp = y + k - i;
            V w = v;
            for (int q = 0; q < n; ++q, ++j) {
                term(j);
                w = w - ap[q] * yp[-q];
            }
            v = w;
            i += n;
            if (i > 50) endSample();
        }
    }
};

struct LimitEachVector {
    const CodecTables* t;
    void operator()(int, S* y) const { limitVector(y, *t); }
};

// The synthesis of a whole cycle from its excitation e[0..19] in every lane
// (each on phase 0): the analysis for the filter that the third vector
// switches to (updateSynthesisFilter as on phase 2, whose history ends before
// vector 0), its recursion beside the synthesis of vectors 0 and 1 by the old
// filter, then vectors 2 and 3 by the new one; vectorEnd(n, samples) after each
// vector as in SynthesisTapsWith. Returns where the cycle's 20 samples are
// (they stay there until the next cycle); the history has moved on past them.
template <typename VectorEnd>
S* synthesizeCycle(BatchCodecLanes& c, const CodecTables& t, const V e[kCycleSamples], M all, VectorEnd vectorEnd) {
    // Room for the cycle's 20 samples after the window.
    if (c.synthBase > kBatchSlack - kCycleSamples) {
        memmove(c.synthHistory, c.synthHistory + c.synthBase, 115 * sizeof(S));
        c.synthBase = 0;
    }
    S* y = c.synthHistory + c.synthBase + 115;

    V ws[105];
    for (int i = 1; i <= 105; ++i) ws[i - 1] = y[-i] * t.synthWindow[i - 1];
    V r[51];
    hybridLags(ws, 35, 20, 0, 50, t.synthDecay, c.synthRecursiveCorr, r, all);
    r[0] = t.whiteNoiseCorrection * r[0];
    SynthesisTapsWith<VectorEnd> side{c.synthCoeffs, e, y, 2 * kVectorSize, vectorEnd};
    side.start();
    const M run = r[50] != 0.0;
    if (any(run)) {
        const M ok = levinson(r, 50, c.synthCoeffs, nullptr, run, side);
        for (int i = 1; i <= 50; ++i)
            c.synthCoeffs[i] = select(ok, t.synthBandwidth[i - 1] * c.synthCoeffs[i], c.synthCoeffs[i]);
    } else {
        side.finish();
    }

    // Vectors 2 and 3 by the new filter.
    const S* a = c.synthCoeffs;
    for (int k = 2 * kVectorSize; k < kCycleSamples; ++k) {
        V v = e[k];
        for (int i = 1; i <= 50; ++i) v = v - a[i] * y[k - i];
        y[k] = v;
        if ((k + 1) % kVectorSize == 0) vectorEnd((k + 1) / kVectorSize - 1, y + k + 1 - kVectorSize);
    }
    c.synthBase += kCycleSamples;
    if (c.synthBase == kBatchSlack) {
        memmove(c.synthHistory, c.synthHistory + kBatchSlack, 115 * sizeof(S));
        c.synthBase = 0;
    }
    return y;
}

// Four decodeStep calls on counters c .. c + 3 with c mod 4 = 0 in every lane.
void decodeCycle(BatchCodecLanes& c, const CodecTables& t, const int32_t codewords[kCycleVectors][L],
                 V decoded[kCycleSamples]) {
    M all, none;
    for (int g = 0; g < G; ++g) {
        all.m[g] = NI{} - 1;
        none.m[g] = NI{};
    }
    V e[kCycleSamples];
    for (int v = 0; v < kCycleVectors; ++v) gainStep(c, t, v == 1 ? all : none, codewords[v], e + v * kVectorSize);

    const S* y = synthesizeCycle(c, t, e, all, LimitEachVector{&t});
    for (int k = 0; k < kCycleSamples; ++k) decoded[k] = y[k];
}

// ---------------------------------------------------------------------------
// Postfilter (postfilter_analysis.cpp and postfilter.cpp, lane by lane)

const double kAgcFactor = static_cast<double>(0.99f);
const double kZeroFactor = static_cast<double>(0.65f);
const double kTiltFactor = static_cast<double>(0.15f);
const double kLtpZeroFactor = static_cast<double>(0.15f);
const double kTapRatio = static_cast<double>(0.4f);
const double kTapThreshold = static_cast<double>(0.6f);
const double kCorrFloor = static_cast<double>(-1e30f);
const double kDen1 = static_cast<double>(-2.34036589f);
const double kDen2 = static_cast<double>(2.01190019f);
const double kDen3 = static_cast<double>(-0.614109218f);
const double kNum0 = static_cast<double>(0.0357081667f);
const double kNum1 = static_cast<double>(-0.00699562440f);
const double kNum2 = static_cast<double>(-0.00699562440f);
const double kNum3 = static_cast<double>(0.0357081667f);

void postfilterShortTermAnalysis(BatchPostfilterLanes& p, double whiteNoiseCorrection, M mask) {
    const S* x = p.lpcHistory + p.historyBase + 105;
    V ws[105];
    for (int i = 1; i <= 105; ++i) ws[i - 1] = x[-i] * p.window[i - 1];
    V corr[51];
    hybridLags(ws, 35, 20, 0, 10, 0.75, p.recursiveCorr, corr, mask);
    hybridLags(ws, 35, 20, 50, 50, 0.75, p.recursiveCorr, corr, mask);
    corr[0] = whiteNoiseCorrection * corr[0];
    const M run = mask & (corr[50] != 0.0);
    if (!any(run)) return;
    levinson(corr, 10, p.lpcCoeffs, p.reflectionCoeffs, run);
}

// The search of postfilter_analysis.cpp over the lags prev - 6 .. prev + 6
// (clamped to 20..140) around each needing lane's previous period, on the
// residual window: the 13 lags from first = min(lo, 128) on, every lane's
// own, are summed for all lanes at once from a copy of the residual shifted
// by the lane's first lag (each lag's sum in ascending i, as lagCorrelations
// forms it), one register of lanes at a time; then each needing lane picks
// its best lag of lo..hi as bestLag does.
void searchAroundPrevious(const BatchPostfilterLanes& p, const S* r, const int need[L], int needCount, int qLag[L],
                          double qCorr[L]) {
    constexpr int kLags = 13;
    int first[L], lo[L], hi[L];
    for (int l = 0; l < L; ++l) first[l] = 20;  // lanes not searched: any lags in range
    for (int n = 0; n < needCount; ++n) {
        const int l = need[n];
        lo[l] = p.prevPitchPeriod[l] - 6;
        hi[l] = p.prevPitchPeriod[l] + 6;
        if (lo[l] < 20) lo[l] = 20;
        if (hi[l] > 140) hi[l] = 140;
        first[l] = lo[l] < 140 - kLags + 1 ? lo[l] : 140 - kLags + 1;
    }
    S shifted[100 + kLags - 1];  // shifted[m + 11] = r[m - first] for m = -11..100
    for (int m = 1 - (kLags - 1); m <= 100; ++m)
        for (int l = 0; l < L; ++l) shifted[m + kLags - 2][l] = r[m - first[l]][l];
    S sums[kLags];
    for (int g = 0; g < G; ++g) {
        N c[kLags];
        for (int d = 0; d < kLags; ++d) c[d] = N{};
        for (int i = 1; i <= 100; ++i) {
            const N ri = *reinterpret_cast<const NU*>(r[i].lane + g * W);
            for (int d = 0; d < kLags; ++d)
                c[d] = *reinterpret_cast<const NU*>(shifted[i - d + kLags - 2].lane + g * W) * ri + c[d];
        }
        for (int d = 0; d < kLags; ++d) *reinterpret_cast<NU*>(sums[d].lane + g * W) = c[d];
    }
    for (int n = 0; n < needCount; ++n) {
        const int l = need[n];
        double best = kCorrFloor;
        int lag = lo[l];
        for (int k = lo[l]; k <= hi[l]; ++k) {
            const double c = sums[k - first[l]][l];
            if (c > best) {
                best = c;
                lag = k;
            }
        }
        qLag[l] = lag;
        qCorr[l] = best;
    }
}

double clippedTap(double corr, double energy) {
    double tap = energy == 0.0 ? 0.0 : corr / energy;
    if (tap > 1.0) tap = 1.0;
    if (tap < 0.0) tap = 0.0;
    return tap;
}

void postfilterPitchAnalysis(BatchPostfilterLanes& p, M mask, const int32_t on[L]) {
    S* r = p.residual + p.residualBase + 139;
    // The low-pass, the decimated buffer and the coarse search run on copies
    // for all lanes; only the lanes of `mask` keep the results.
    V eLocal[60];
    for (int i = 0; i < 60; ++i) eLocal[i] = p.decimated[i];
    V* e = eLocal + 34;
    V s0 = p.lowpassState[0], s1 = p.lowpassState[1], s2 = p.lowpassState[2];
    for (int i = 81; i <= 100; ++i) {
        const V w = r[i] - kDen1 * s0 - kDen2 * s1 - kDen3 * s2;
        if (i % 4 == 0) e[i / 4] = kNum0 * w + kNum1 * s0 + kNum2 * s1 + kNum3 * s2;
        s2 = s1;
        s1 = s0;
        s0 = w;
    }
    p.lowpassState[0] = select(mask, s0, p.lowpassState[0]);
    p.lowpassState[1] = select(mask, s1, p.lowpassState[1]);
    p.lowpassState[2] = select(mask, s2, p.lowpassState[2]);

    // Coarse search over k = 5..35: sum over m = 1..25, ascending, of
    // e[m-k] e[m] (lagCorrelations), four lags side by side.
    V coarse[31];
    for (int k = 5; k <= 35; k += 4) {
        const int count = k + 3 <= 35 ? 4 : 35 - k + 1;
        V c0 = splat(0.0), c1 = c0, c2 = c0, c3 = c0;
        for (int m = 1; m <= 25; ++m) {
            const V em = e[m];
            c0 = e[m - k] * em + c0;
            if (count > 1) c1 = e[m - k - 1] * em + c1;
            if (count > 2) c2 = e[m - k - 2] * em + c2;
            if (count > 3) c3 = e[m - k - 3] * em + c3;
        }
        coarse[k - 5] = c0;
        if (count > 1) coarse[k - 4] = c1;
        if (count > 2) coarse[k - 3] = c2;
        if (count > 3) coarse[k - 2] = c3;
    }
    V best = splat(kCorrFloor);
    int kc[L];
    for (int l = 0; l < L; ++l) kc[l] = 5;
    for (int k = 5; k <= 35; ++k) {
        const M greater = coarse[k - 5] > best;
        best = select(greater, coarse[k - 5], best);
        for (int l = 0; l < L; ++l)
            if (greater[l]) kc[l] = k;
    }
    for (int m = -34; m <= 20; ++m) e[m] = e[m + 5];
    for (int i = 0; i < 60; ++i) p.decimated[i] = select(mask, eLocal[i], p.decimated[i]);

    // The fine search around 4 kc: each lane's seven lags 4 kc - 3 + d are
    // formed side by side from a copy of the residual shifted by the lane's
    // own 4 kc - 3, so that lag d of every lane is one vector sum. Lags
    // outside 20..140 are not candidates (the search range is clamped).
    int base[L];
    for (int l = 0; l < L; ++l) base[l] = 4 * kc[l] - 3;
    // Built lane by lane straight into the vectors' storage (a vector load
    // right after a lane's store would wait for the store).
    S shiftedR[106];  // shiftedR[m + 5] = r[m - base] for m = -5..100
    for (int m = -5; m <= 100; ++m) {
        for (int l = 0; l < L; ++l) {
            const int i = m - base[l];
            shiftedR[m + 5][l] = i >= -139 ? r[i][l] : 0.0;
        }
    }
    V fine[7];
    {
        V c[7];
        for (int d = 0; d < 7; ++d) c[d] = splat(0.0);
        for (int i = 1; i <= 100; ++i) {
            const V ri = r[i];
            for (int d = 0; d < 7; ++d) c[d] = shiftedR[i - d + 5] * ri + c[d];
        }
        for (int d = 0; d < 7; ++d) fine[d] = c[d];
    }

    // Each lane's best lag of the fine search; the lanes whose lag is more
    // than six above the previous period search around the previous one too.
    int period[L], cpLag[L];
    double cpCorr[L];
    int need[L];
    int needCount = 0;
    for (int l = 0; l < L; ++l) {
        period[l] = p.pitchPeriod[l];
        if (!mask[l] || on[l] != 1) continue;
        int lo = base[l], hi = base[l] + 6;
        if (lo < 20) lo = 20;
        if (hi > 140) hi = 140;
        double cp = kCorrFloor;
        int pp = lo;
        for (int k = lo; k <= hi; ++k) {
            const double c = fine[k - base[l]][l];
            if (c > cp) {
                cp = c;
                pp = k;
            }
        }
        cpLag[l] = pp;
        cpCorr[l] = cp;
        period[l] = pp;
        if (pp >= p.prevPitchPeriod[l] + 6 + 1) need[needCount++] = l;
    }
    if (needCount > 0) {
        int qLag[L];
        double qCorr[L];
        searchAroundPrevious(p, r, need, needCount, qLag, qCorr);
        // The energies at both lags, four needing lanes side by side (the
        // last block filled up with the first lane again).
        double ep[L + 3], eq[L + 3];
        for (int n0 = 0; n0 < needCount; n0 += 4) {
            const double* xp[4];
            const double* xq[4];
            for (int d = 0; d < 4; ++d) {
                const int l = need[n0 + d < needCount ? n0 + d : 0];
                xp[d] = &r[1 - cpLag[l]][l];
                xq[d] = &r[1 - qLag[l]][l];
            }
            double sp[4] = {0.0, 0.0, 0.0, 0.0}, sq[4] = {0.0, 0.0, 0.0, 0.0};
            for (int i = 0; i < 100; ++i) {
                for (int d = 0; d < 4; ++d) {
                    const double a = xp[d][i * L];
                    const double b = xq[d][i * L];
                    sp[d] = a * a + sp[d];
                    sq[d] = b * b + sq[d];
                }
            }
            for (int d = 0; d < 4; ++d) {
                ep[n0 + d] = sp[d];
                eq[n0 + d] = sq[d];
            }
        }
        for (int n = 0; n < needCount; ++n) {
            const int l = need[n];
            const double tp = clippedTap(cpCorr[l], ep[n]);
            const double tq = clippedTap(qCorr[l], eq[n]);
            if (tq > kTapRatio * tp) period[l] = qLag[l];
        }
    }
    for (int l = 0; l < L; ++l) {
        if (!mask[l] || on[l] != 1) continue;
        p.pitchPeriod[l] = period[l];
        p.prevPitchPeriod[l] = period[l];
    }

    // r[i] = r[i + 20] for i = -139..80: by moving the window on when every
    // lane does it (r[81..100] keep their values, as the moves leave them),
    // lane by lane otherwise.
    bool every = true;
    for (int l = 0; l < L; ++l) every = every && mask[l];
    if (every) {
        p.residualBase += 20;
        if (p.residualBase > kBatchResidualSlack) {
            memmove(p.residual, p.residual + p.residualBase, 220 * sizeof(S));
            p.residualBase = 0;
        }
        r = p.residual + p.residualBase + 139;
        for (int i = 81; i <= 100; ++i) r[i] = r[i - 20];
    } else {
        for (int i = -139; i <= 80; ++i) r[i] = select(mask, r[i + 20], r[i]);
    }

    // The tap at each lane's period, from the speech history shifted by it.
    const S* y = p.speechHistory + p.historyBase + 239;
    V ey = splat(0.0), cy = splat(0.0);
    {
        S past[100];  // past[i + 99] = y[i - period]
        int lag[L];
        for (int l = 0; l < L; ++l) lag[l] = mask[l] && on[l] == 1 ? period[l] : 0;
        for (int i = -99; i <= 0; ++i)
            for (int l = 0; l < L; ++l) past[i + 99][l] = y[i - lag[l]][l];
        for (int i = -99; i <= 0; ++i) {
            const V yp = past[i + 99];
            ey = yp * yp + ey;
            cy = yp * y[i] + cy;
        }
    }
    for (int l = 0; l < L; ++l) {
        if (!mask[l] || on[l] != 1) continue;
        double beta = ey[l] == 0.0 ? 0.0 : cy[l] / ey[l];
        if (beta > 1.0) beta = 1.0;
        if (beta < kTapThreshold) beta = 0.0;
        p.ltpZeroCoeff[l] = kLtpZeroFactor * beta;
        p.ltpGain[l] = 1.0 / (1.0 + p.ltpZeroCoeff[l]);
    }
}

void postfilterStep(BatchPostfilterLanes& p, const CodecTables& t, const int32_t phase[L], const int32_t on[L],
                    const V input[kVectorSize], V output[kVectorSize]) {
    const M shortMask = phaseMask(phase, 0);
    const M pitchMask = phaseMask(phase, 2);
    const bool anyShort = any(shortMask);
    if (anyShort) postfilterShortTermAnalysis(p, t.whiteNoiseCorrection, shortMask);

    V u[kVectorSize];
    for (int k = 0; k < kVectorSize; ++k) u[k] = input[k];
    // Both histories of the postfilter slide on together: x[0..4] and
    // y[1..5] take the input, and the moves x[i] = x[i + 5] (i = -105..-1)
    // and y[i] = y[i + 5] (i = -239..0) are made by moving the window on,
    // the first right away, the second after the long-term stage.
    const int base = p.historyBase;
    S* x = p.lpcHistory + base + 105;
    S* y = p.speechHistory + base + 239;
    for (int k = 0; k < kVectorSize; ++k) x[k] = u[k];
    for (int k = 0; k < kVectorSize; ++k) y[k + 1] = u[k];

    // Residual; each lane writes at its own position.
    S* r = p.residual + p.residualBase + 139;
    const S* a = p.lpcCoeffs;
    S* mem = p.inverseMemory;
    for (int l = 0; l < L; ++l)
        if (p.residualPos[l] == 100) p.residualPos[l] = 80;
    // The memory m[1..10] slides through a local buffer instead of being
    // moved at every sample: before sample j (1..5), m[k] is M[5 - j + k]
    // (M[5..14] hold m[1..10] on entry); the new m[1] goes to M[5 - j].
    V M[15];
    for (int k = 0; k < 10; ++k) M[5 + k] = mem[k];
    for (int j = 1; j <= 5; ++j) {
        V v = u[j - 1];
        for (int k = 10; k >= 1; --k) v = v + a[k] * M[5 - j + k];
        for (int l = 0; l < L; ++l) r[p.residualPos[l] + j][l] = v[l];
        M[5 - j] = u[j - 1];
    }
    for (int k = 0; k < 10; ++k) mem[k] = M[k];
    for (int l = 0; l < L; ++l) p.residualPos[l] += 5;

    if (any(pitchMask)) postfilterPitchAnalysis(p, pitchMask, on);
    if (anyShort) {
        for (int k = 1; k <= 10; ++k) {
            p.zeroCoeffs[k] = select(shortMask, p.zeroFactors[k - 1] * p.lpcCoeffs[k], p.zeroCoeffs[k]);
            p.poleCoeffs[k] = select(shortMask, p.poleFactors[k - 1] * p.lpcCoeffs[k], p.poleCoeffs[k]);
        }
        p.tiltCoeff = select(shortMask, kTiltFactor * p.reflectionCoeffs[0], p.tiltCoeff);
    }

    V f[kVectorSize + 1];
    for (int i = 1; i <= 5; ++i) {
        V past;
        for (int l = 0; l < L; ++l) past.set(l, y[i - p.pitchPeriod[l]][l]);
        f[i] = (past * p.ltpZeroCoeff + y[i]) * p.ltpGain;
    }
    p.historyBase = base + 5;
    if (p.historyBase == kBatchSlack) {
        memmove(p.lpcHistory, p.lpcHistory + kBatchSlack, 105 * sizeof(S));
        memmove(p.speechHistory, p.speechHistory + kBatchSlack, 240 * sizeof(S));
        p.historyBase = 0;
    }

    // zm[1..10] and pm[1..10] slide through local buffers the same way:
    // before sample i, zm[k] is Z[5 - i + k] and pm[k] is P[5 - i + k].
    V Z[15], P[15];
    for (int k = 0; k < 10; ++k) {
        Z[5 + k] = p.zeroMemory[k];
        P[5 + k] = p.poleMemory[k];
    }
    const S* zc = p.zeroCoeffs;
    const S* pc = p.poleCoeffs;
    const V tilt = p.tiltCoeff;
    for (int i = 1; i <= 5; ++i) {
        const V tt = f[i];
        V v = tt;
        for (int k = 10; k >= 1; --k) v = v + zc[k] * Z[5 - i + k];
        Z[5 - i] = tt;
        for (int k = 10; k >= 1; --k) v = v - pc[k] * P[5 - i + k];
        P[5 - i] = v;
        // pm[2] after the move: the pole-section output of the previous sample.
        f[i] = v + tilt * P[6 - i];
    }
    for (int k = 0; k < 10; ++k) {
        p.zeroMemory[k] = Z[k];
        p.poleMemory[k] = P[k];
    }

    // y[1..5] after the move still hold the input: u.
    V sumIn = absolute(u[0]);
    V sumOut = absolute(f[1]);
    for (int i = 2; i <= 5; ++i) {
        sumIn = sumIn + absolute(u[i - 1]);
        sumOut = sumOut + absolute(f[i]);
    }
    const V ratio = select(sumOut > 1.0, sumIn / sumOut, splat(1.0));
    for (int i = 1; i <= 5; ++i) {
        p.agcScale = (1.0 - kAgcFactor) * ratio + kAgcFactor * p.agcScale;
        output[i - 1] = f[i] * p.agcScale;
    }
}

// A value in codec scale as a file sample: times 8, rounded halves away from
// zero, saturated to 16 bits (nint and the saturation of streams.cpp).
void toFileSamples(const V decoded[kVectorSize], int16_t samples[L][kVectorSize]) {
    for (int k = 0; k < kVectorSize; ++k) {
        V x = decoded[k] * 8.0;
        x = select(x == x, x, splat(0.0));
        x = select(x > 40000.0, splat(40000.0), x);
        x = select(x < -40000.0, splat(-40000.0), x);
        const V rounded = select(x >= 0.0, x + 0.5, x - 0.5);
        for (int g = 0; g < G; ++g) {
            // Toward zero, in range (|rounded| <= 40000.5).
            NI n = __builtin_convertvector(rounded.v[g], NI);
            n = n > 32767 ? NI{} + 32767 : n;
            n = n < -32768 ? NI{} - 32768 : n;
            for (int w = 0; w < W; ++w) samples[g * W + w][k] = static_cast<int16_t>(n[w]);
        }
    }
}

// The postfilter (when `postfilter` is set), the file samples and the
// counters of one decoded vector; `phase` is each lane's counter mod 4.
void finishVector(BatchLanesState& lanes, const CodecTables& t, const int32_t phase[L], V decoded[kVectorSize],
                  int16_t samples[kBatchLanes][kVectorSize], bool postfilter) {
    if (postfilter) {
        V filtered[kVectorSize];
        postfilterStep(lanes.postfilter, t, phase, lanes.postfilterOn, decoded, filtered);
        for (int l = 0; l < L; ++l)
            lanes.postfilter.expectedCounter[l] =
                static_cast<int32_t>(static_cast<uint32_t>(lanes.vectorCounter[l]) + 1u);
        bool onLanes[L];
        for (int l = 0; l < L; ++l) onLanes[l] = lanes.postfilterOn[l] == 1;
        const M on = laneMask(onLanes);
        for (int k = 0; k < kVectorSize; ++k) decoded[k] = select(on, filtered[k], decoded[k]);
    }
    toFileSamples(decoded, samples);
    for (int l = 0; l < L; ++l)
        lanes.vectorCounter[l] = static_cast<int32_t>(static_cast<uint32_t>(lanes.vectorCounter[l]) + 1u);
}

void step(BatchLanesState& lanes, const int32_t codewords[kBatchLanes], int16_t samples[kBatchLanes][kVectorSize],
          bool postfilter) {
    const CodecTables& t = codecTables();
    int32_t phase[L];
    // adaptationPhase: the remainder of the counter as an unsigned value.
    for (int l = 0; l < L; ++l) phase[l] = static_cast<int32_t>(static_cast<uint32_t>(lanes.vectorCounter[l]) % 4u);
    V decoded[kVectorSize];
    decodeStep(lanes.codec, t, phase, codewords, decoded);
    finishVector(lanes, t, phase, decoded, samples, postfilter);
}

void cycle(BatchLanesState& lanes, const int32_t codewords[kBatchCycle][kBatchLanes],
           int16_t samples[kBatchCycle][kBatchLanes][kVectorSize], bool postfilter) {
    const CodecTables& t = codecTables();
    V decoded[kCycleSamples];
    decodeCycle(lanes.codec, t, codewords, decoded);
    for (int v = 0; v < kCycleVectors; ++v) {
        int32_t phase[L];
        for (int l = 0; l < L; ++l) phase[l] = v;
        finishVector(lanes, t, phase, decoded + v * kVectorSize, samples[v], postfilter);
    }
}

}  // namespace

// A kernel of its own that builds on this one (batch_score_kernel.h) takes
// the functions above without these entry points.
#ifndef CELPKIT_BATCH_WITHOUT_ENTRY
// The entry point of this build.
void batchStep(BatchLanesState& lanes, const int32_t codewords[kBatchLanes], int16_t samples[kBatchLanes][kVectorSize],
               bool postfilter) {
    step(lanes, codewords, samples, postfilter);
}

void batchCycle(BatchLanesState& lanes, const int32_t codewords[kBatchCycle][kBatchLanes],
                int16_t samples[kBatchCycle][kBatchLanes][kVectorSize], bool postfilter) {
    static_assert(kBatchCycle == kCycleVectors);
    cycle(lanes, codewords, samples, postfilter);
}
#endif

}  // namespace CELPKIT_BATCH_NAMESPACE
}  // namespace celpkit
