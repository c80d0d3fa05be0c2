// Postfilter analysis: short-term LPC analysis of the postfilter's own input,
// its residual, the pitch analysis on the residual and the coefficient update.
#include "codec_internal.h"
#include "lpc_analysis.h"
#include "postfilter_internal.h"
#include "simd_kernels.h"

#include <cstring>

namespace celpkit {
namespace {

constexpr double kPoleFactor = 0.75;
constexpr double kZeroFactor = widenSingle(0.65f);
constexpr double kTiltFactor = widenSingle(0.15f);
constexpr double kLtpZeroFactor = widenSingle(0.15f);
constexpr double kTapRatio = widenSingle(0.4f);
constexpr double kTapThreshold = widenSingle(0.6f);
constexpr double kCorrFloor = widenSingle(-1e30f);
constexpr int kPitchDelta = 6;
constexpr int kStartPitch = 50;  // the previous pitch period before the first analysis
// The most lags one correlation search covers: the coarse search's.
constexpr int kMaxSearchLags = kPitchMax / kDecimation - kPitchMin / kDecimation + 1;
// Every fourth vector the pitch analysis takes in the residual of the last
// four vectors (the window's newest kPitchWindow - kPitchUpdate samples were
// there before).
constexpr int kPitchUpdate = 4 * kVectorSize;
constexpr int kDecimatedWindow = kPitchWindow / kDecimation;  // e[1..25]

// Third-order decimation low-pass, direct form II.
constexpr double kDen1 = widenSingle(-2.34036589f);
constexpr double kDen2 = widenSingle(2.01190019f);
constexpr double kDen3 = widenSingle(-0.614109218f);
constexpr double kNum0 = widenSingle(0.0357081667f);
constexpr double kNum1 = widenSingle(-0.00699562440f);
constexpr double kNum2 = widenSingle(-0.00699562440f);
constexpr double kNum3 = widenSingle(0.0357081667f);

// c[k - lo] = sum over i = 1..n, ascending, of x[i - k] * x[i], for the lags
// k = lo..hi (at most kMaxSearchLags). Four lags are summed side by side; each sum keeps
// its own order.
void lagCorrelationsPairs(const double* x, int n, int lo, int hi, double* c) {
    // Two neighbouring lags in the lanes of one 16-byte vector (the width
    // every x86-64 and AArch64 processor has): the partners x[i-k-1] and
    // x[i-k] lie next to each other, so lane 0 holds lag k + 1 and lane 1
    // lag k. Each lane's sum is formed exactly as the scalar sum of its lag,
    // in ascending i; four vectors give eight lags side by side.
    typedef double Pair __attribute__((vector_size(16)));
    int k = lo;
    for (; k + 7 <= hi; k += 8) {
        Pair s0 = {0.0, 0.0}, s1 = {0.0, 0.0}, s2 = {0.0, 0.0}, s3 = {0.0, 0.0};
        for (int i = 1; i <= n; ++i) {
            const double xi = x[i];
            const Pair xs = {xi, xi};
            Pair y0, y1, y2, y3;
            std::memcpy(&y0, x + i - k - 1, sizeof y0);
            std::memcpy(&y1, x + i - k - 3, sizeof y1);
            std::memcpy(&y2, x + i - k - 5, sizeof y2);
            std::memcpy(&y3, x + i - k - 7, sizeof y3);
            s0 = y0 * xs + s0;
            s1 = y1 * xs + s1;
            s2 = y2 * xs + s2;
            s3 = y3 * xs + s3;
        }
        const Pair sums[4] = {s0, s1, s2, s3};
        for (int q = 0; q < 4; ++q) {
            c[k - lo + 2 * q] = sums[q][1];
            c[k - lo + 2 * q + 1] = sums[q][0];
        }
    }
    for (; k + 3 <= hi; k += 4) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int i = 1; i <= n; ++i) {
            const double xi = x[i];
            s0 = x[i - k] * xi + s0;
            s1 = x[i - k - 1] * xi + s1;
            s2 = x[i - k - 2] * xi + s2;
            s3 = x[i - k - 3] * xi + s3;
        }
        c[k - lo] = s0;
        c[k - lo + 1] = s1;
        c[k - lo + 2] = s2;
        c[k - lo + 3] = s3;
    }
    for (; k <= hi; ++k) {
        double s0 = 0.0;
        for (int i = 1; i <= n; ++i) s0 = x[i - k] * x[i] + s0;
        c[k - lo] = s0;
    }
}

#if CELPKIT_X86_KERNELS
// The same with four neighbouring lags in the lanes of one 32-byte vector
// (lane q holds lag k + 3 - q), B vectors side by side: compiled for AVX2,
// used when the processor has it. Each lane's sum is formed exactly as the
// scalar sum of its lag, in ascending i.
// Block b holds the lags start[b] .. start[b] + 3.
template <int B>
__attribute__((always_inline)) inline void quadBlocksAt(const double* x, int n, const int (&start)[B], int lo,
                                                        double* c) {
    typedef double Quad __attribute__((vector_size(32)));
    Quad s[B];
    for (int b = 0; b < B; ++b) s[b] = Quad{0.0, 0.0, 0.0, 0.0};
    for (int i = 1; i <= n; ++i) {
        const double xi = x[i];
        const Quad xs = {xi, xi, xi, xi};
        for (int b = 0; b < B; ++b) {
            Quad y;
            std::memcpy(&y, x + i - start[b] - 3, sizeof y);
            s[b] = y * xs + s[b];
        }
    }
    for (int b = 0; b < B; ++b)
        for (int q = 0; q < 4; ++q) c[start[b] - lo + q] = s[b][3 - q];
}

// B blocks of four lags from lag k on.
template <int B>
__attribute__((always_inline)) inline void quadBlock(const double* x, int n, int k, int lo, double* c) {
    int start[B];
    for (int b = 0; b < B; ++b) start[b] = k + 4 * b;
    quadBlocksAt<B>(x, n, start, lo, c);
}

// B blocks of four lags in one pass over i: blocks at lo, lo + 4, ... and
// the last at hi - 3, which may overlap the one before it (its lags are
// then formed twice, the same way, and stored twice).
template <int B>
__attribute__((always_inline)) inline void quadBlocksToEnd(const double* x, int n, int lo, int hi, double* c) {
    int start[B];
    for (int b = 0; b < B - 1; ++b) start[b] = lo + 4 * b;
    start[B - 1] = hi - 3;
    quadBlocksAt<B>(x, n, start, lo, c);
}

__attribute__((target("avx2"))) void lagCorrelationsQuads(const double* x, int n, int lo, int hi, double* c) {
    const int lags = hi - lo + 1;
    if (lags >= 4) {
        // All the lags in one pass, at most eight blocks (32 lags).
        switch ((lags + 3) / 4) {
            case 1: return quadBlocksToEnd<1>(x, n, lo, hi, c);
            case 2: return quadBlocksToEnd<2>(x, n, lo, hi, c);
            case 3: return quadBlocksToEnd<3>(x, n, lo, hi, c);
            case 4: return quadBlocksToEnd<4>(x, n, lo, hi, c);
            case 5: return quadBlocksToEnd<5>(x, n, lo, hi, c);
            case 6: return quadBlocksToEnd<6>(x, n, lo, hi, c);
            case 7: return quadBlocksToEnd<7>(x, n, lo, hi, c);
            case 8: return quadBlocksToEnd<8>(x, n, lo, hi, c);
            default: break;
        }
    }
    int k = lo;
    for (; hi - k + 1 >= 28; k += 28) quadBlock<7>(x, n, k, lo, c);
    if (hi - k + 1 >= 16) {
        quadBlock<4>(x, n, k, lo, c);
        k += 16;
    }
    if (hi - k + 1 >= 8) {
        quadBlock<2>(x, n, k, lo, c);
        k += 8;
    }
    if (hi - k + 1 >= 4) {
        quadBlock<1>(x, n, k, lo, c);
        k += 4;
    }
    // The last one to three lags side by side.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    const int rest = hi - k + 1;
    if (rest == 3) {
        for (int i = 1; i <= n; ++i) {
            const double xi = x[i];
            s0 = x[i - k] * xi + s0;
            s1 = x[i - k - 1] * xi + s1;
            s2 = x[i - k - 2] * xi + s2;
        }
        c[k - lo] = s0;
        c[k - lo + 1] = s1;
        c[k - lo + 2] = s2;
    } else if (rest == 2) {
        for (int i = 1; i <= n; ++i) {
            const double xi = x[i];
            s0 = x[i - k] * xi + s0;
            s1 = x[i - k - 1] * xi + s1;
        }
        c[k - lo] = s0;
        c[k - lo + 1] = s1;
    } else if (rest == 1) {
        for (int i = 1; i <= n; ++i) s0 = x[i - k] * x[i] + s0;
        c[k - lo] = s0;
    }
}
#endif

// The short-term analysis's lag sums over window positions first..last
// (lagSums): lags 0..11 in sums[0..11] and lag 50 in sums[12], in one pass
// over the positions, four lags to a vector (lags 0..3, 4..7, 8..11 and
// 47..50, of which lags 11 and 47..49 are not used); each lane's sum is
// formed exactly as the scalar sum of its lag.
__attribute__((always_inline)) inline void shortTermLagBlocks(const double* ws, int first, int last,
                                                              double sums[13]) {
    typedef double Quad __attribute__((vector_size(32)));
    Quad s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    for (int j = first; j <= last; ++j) {
        const double x = ws[j - 1];
        const Quad xs = {x, x, x, x};
        Quad y0, y1, y2, y3;
        std::memcpy(&y0, ws + j - 1, sizeof y0);
        std::memcpy(&y1, ws + j + 3, sizeof y1);
        std::memcpy(&y2, ws + j + 7, sizeof y2);
        std::memcpy(&y3, ws + j + kSynthesisOrder - 4, sizeof y3);
        s0 = y0 * xs + s0;
        s1 = y1 * xs + s1;
        s2 = y2 * xs + s2;
        s3 = y3 * xs + s3;
    }
    std::memcpy(sums, &s0, sizeof s0);
    std::memcpy(sums + 4, &s1, sizeof s1);
    std::memcpy(sums + 8, &s2, sizeof s2);
    sums[12] = s3[3];
}

#if CELPKIT_X86_KERNELS
__attribute__((target("avx2"))) void shortTermLagSumsAvx2(const double* ws, int first, int last, double sums[13]) {
    shortTermLagBlocks(ws, first, last, sums);
}
#endif
void shortTermLagSumsBaseline(const double* ws, int first, int last, double sums[13]) {
    shortTermLagBlocks(ws, first, last, sums);
}

void shortTermLagSums(const double* ws, int first, int last, double sums[13]) {
    static const KernelForm form = preferredKernelForm();
    postfilterLagSums(form, ws, first, last, sums);
}

// The fine search's sums for its lags lo..hi (4 to 7 of them): c[k - lo],
// the correlation of the residual window r[1..100] at lag k, and, for the
// tap should k become the period, ey[k - lo] and cy[k - lo], the sums over
// the speech's last hundred samples y[-99..0], ascending, of y[n - k] y[n - k]
// and of y[n - k] y[n]. Two blocks of four lags (lo..lo + 3 and hi - 3..hi,
// which may overlap), lane q holding lag start + 3 - q, all three sums of
// each in one pass; every lane's sum is formed exactly as the scalar sum.
__attribute__((always_inline)) inline void fineSearchBlocks(const double* r, const double* y, int lo, int hi,
                                                            double* c, double* ey, double* cy) {
    typedef double Quad __attribute__((vector_size(32)));
    const int start[2] = {lo, hi - 3};
    Quad cs[2], es[2], ys[2];
    for (int b = 0; b < 2; ++b) cs[b] = es[b] = ys[b] = Quad{0.0, 0.0, 0.0, 0.0};
    for (int i = 1; i <= kPitchWindow; ++i) {
        const double ri = r[i];
        const Quad rs = {ri, ri, ri, ri};
        const int n = i - kPitchWindow;
        const double yn = y[n];
        const Quad yns = {yn, yn, yn, yn};
        for (int b = 0; b < 2; ++b) {
            Quad rk, yk;
            std::memcpy(&rk, r + i - start[b] - 3, sizeof rk);
            std::memcpy(&yk, y + n - start[b] - 3, sizeof yk);
            cs[b] = rk * rs + cs[b];
            es[b] = yk * yk + es[b];
            ys[b] = yk * yns + ys[b];
        }
    }
    for (int b = 0; b < 2; ++b)
        for (int q = 0; q < 4; ++q) {
            const int k = start[b] + 3 - q;
            c[k - lo] = cs[b][q];
            ey[k - lo] = es[b][q];
            cy[k - lo] = ys[b][q];
        }
}

#if CELPKIT_X86_KERNELS
__attribute__((target("avx2"))) void fineSearchSumsAvx2(const double* r, const double* y, int lo, int hi, double* c,
                                                        double* ey, double* cy) {
    fineSearchBlocks(r, y, lo, hi, c, ey, cy);
}
#endif
void fineSearchSumsBaseline(const double* r, const double* y, int lo, int hi, double* c, double* ey, double* cy) {
    fineSearchBlocks(r, y, lo, hi, c, ey, cy);
}

void lagCorrelations(const double* x, int n, int lo, int hi, double* c) {
    static const KernelForm form = preferredKernelForm();
    pitchLagCorrelations(form, x, n, lo, hi, c);
}

// The first lag of lo..hi with the highest correlation c[k - lo]: ascending
// search, replaced only on a strictly greater value, starting from
// kCorrFloor.
void firstHighest(const double* c, int lo, int hi, int& lag, double& corr) {
    double best = kCorrFloor;
    lag = lo;
    for (int k = lo; k <= hi; ++k) {
        if (c[k - lo] > best) {
            best = c[k - lo];
            lag = k;
        }
    }
    corr = best;
}

// The first lag of lo..hi with the highest correlation of x[1..n].
void bestLag(const double* x, int n, int lo, int hi, int& lag, double& corr) {
    double c[kMaxSearchLags];
    lagCorrelations(x, n, lo, hi, c);
    firstHighest(c, lo, hi, lag, corr);
}

// Fine pitch search over lags lo..hi (clamped to the pitch range) on the
// residual window r[1..100].
void searchResidual(const double* r, int lo, int hi, int& lag, double& corr) {
    if (lo < kPitchMin) lo = kPitchMin;
    if (hi > kPitchMax) hi = kPitchMax;
    bestLag(r, kPitchWindow, lo, hi, lag, corr);
}

// The fine search around the coarse lag (searchResidual on lags lo..hi,
// clamped to the pitch range, of r[1..100]) with the tap's sums ey, cy of
// the lag found (fineSearchSums).
void fineSearch(const double* r, const double* y, int lo, int hi, int& lag, double& corr, double& ey, double& cy) {
    if (lo < kPitchMin) lo = kPitchMin;
    if (hi > kPitchMax) hi = kPitchMax;
    double c[2 * kDecimation - 1], eys[2 * kDecimation - 1], cys[2 * kDecimation - 1];
    static const KernelForm form = preferredKernelForm();
    fineSearchSums(form, r, y, lo, hi, c, eys, cys);
    firstHighest(c, lo, hi, lag, corr);
    ey = eys[lag - lo];
    cy = cys[lag - lo];
}

double clippedTap(double corr, double energy) {
    double tap = energy == 0.0 ? 0.0 : corr / energy;
    if (tap > 1.0) tap = 1.0;
    if (tap < 0.0) tap = 0.0;
    return tap;
}

}  // namespace

void postfilterLagSums(KernelForm form, const double* ws, int first, int last, double sums[13]) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return shortTermLagSumsAvx2(ws, first, last, sums);
#endif
    (void)form;
    shortTermLagSumsBaseline(ws, first, last, sums);
}

void fineSearchSums(KernelForm form, const double* r, const double* y, int lo, int hi, double* c, double* ey,
                    double* cy) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return fineSearchSumsAvx2(r, y, lo, hi, c, ey, cy);
#endif
    (void)form;
    fineSearchSumsBaseline(r, y, lo, hi, c, ey, cy);
}

void pitchLagCorrelations(KernelForm form, const double* x, int n, int lo, int hi, double* c) {
#if CELPKIT_X86_KERNELS
    if (form == KernelForm::Avx2) return lagCorrelationsQuads(x, n, lo, hi, c);
#endif
    (void)form;
    lagCorrelationsPairs(x, n, lo, hi, c);
}

void postfilterReset(PostfilterState& pf) {
    const CodecTables& t = codecTables();
    std::memset(pf.lpcHistory, 0, sizeof pf.lpcHistory);
    std::memcpy(pf.window, t.synthWindow, sizeof pf.window);
    std::memset(pf.recursiveCorr, 0, sizeof pf.recursiveCorr);
    std::memset(pf.inverseMemory, 0, sizeof pf.inverseMemory);
    std::memset(pf.residual, 0, sizeof pf.residual);
    // Vector 0 fills r[86..90], so that the analysis of vector 2 finds the
    // residual of vectors 0..2 at the end of r[1..100] (and zeros before).
    pf.residualPos = kPitchWindow - kPitchUpdate + kVectorSize;
    std::memset(pf.lowpassState, 0, sizeof pf.lowpassState);
    std::memset(pf.decimated, 0, sizeof pf.decimated);
    pf.prevPitchPeriod = kStartPitch;
    for (int k = 1; k <= kPostfilterOrder; ++k) {
        pf.poleFactors[k - 1] = bandwidthFactor(kPoleFactor, k);
        pf.zeroFactors[k - 1] = bandwidthFactor(kZeroFactor, k);
    }
    pf.ltpGain = 1.0;
    std::memset(pf.zeroCoeffs, 0, sizeof pf.zeroCoeffs);
    std::memset(pf.poleCoeffs, 0, sizeof pf.poleCoeffs);
    pf.zeroCoeffs[0] = 1.0;
    pf.poleCoeffs[0] = 1.0;
    std::memset(pf.zeroMemory, 0, sizeof pf.zeroMemory);
    std::memset(pf.poleMemory, 0, sizeof pf.poleMemory);
    pf.agcScale = 1.0;
    pf.initialised = 1;
}

void postfilterShortTermAnalysis(PostfilterState& pf) { postfilterShortTermAnalysis(pf, lpcHistoryOrigin(pf)); }

namespace {

// The window's sums of the short-term analysis on the history x: the
// recursive part rrec and the correlations corr of lags 0..10 and 50 (with
// the white-noise correction). The hybrid-window analysis of lags 0..50, of
// which the recursion reads lags 0..10 and the guard lag 50: every lag's
// recursive part and sum depend on that lag alone, so lags 11..49, which
// nothing reads, are not formed (recursiveCorr[11..49] stay zero), and
// every value that is read is the same, bit for bit. Lags 0..10 and 50 of
// each part are summed in one pass.
void shortTermCorrelations(const double* window, const double* x, double* rrec, double* corr) {
    constexpr HybridWindowShape shape = kSynthesisWindow;
    const CodecTables& t = codecTables();
    double windowed[shape.length()];
    windowHistory(x, window, shape.length(), windowed);
    double sums[13];
    shortTermLagSums(windowed, shape.nonRecursive + 1, shape.nonRecursive + shape.recursive, sums);
    for (int k = 0; k <= kPostfilterOrder; ++k) rrec[k] = rrec[k] * t.synthDecay + sums[k];
    rrec[shape.order] = rrec[shape.order] * t.synthDecay + sums[12];
    shortTermLagSums(windowed, 1, shape.nonRecursive, sums);
    for (int k = 0; k <= kPostfilterOrder; ++k) corr[k] = rrec[k] + sums[k];
    corr[shape.order] = rrec[shape.order] + sums[12];
    corr[0] = t.whiteNoiseCorrection * corr[0];
}

}  // namespace

void postfilterShortTermAnalysis(PostfilterState& pf, const double* x) {
    double corr[kSynthesisOrder + 1];
    shortTermCorrelations(pf.window, x, pf.recursiveCorr, corr);
    if (corr[kSynthesisOrder] == 0.0) return;
    int32_t status;
    levinsonDurbin(corr, kPostfilterOrder, pf.lpcCoeffs, pf.reflectionCoeffs, status);
}

// levinsonDurbin (lpc_analysis.cpp) of order kPostfilterOrder on corr_, one
// order a step: the same operations in the same order, the reflection
// coefficients into reflection_ as it writes them, the coefficients into
// lpc_ on success.
void ShortTermAhead::prepare(const PostfilterState& pf, const double* x) {
    ready = true;
    for (int k = 0; k <= kPostfilterOrder; ++k) rrec_[k] = pf.recursiveCorr[k];
    rrec_[kSynthesisOrder] = pf.recursiveCorr[kSynthesisOrder];
    for (int k = 0; k < kPostfilterOrder; ++k) reflection_[k] = pf.reflectionCoeffs[k];
    shortTermCorrelations(pf.window, x, rrec_, corr_);
    skipped_ = corr_[kSynthesisOrder] == 0.0;
    i_ = kPostfilterOrder + 1;  // nothing to step
    if (skipped_) return;
    const double* r = corr_;
    status_ = kStatusOk;
    if (!(r[0] > 0.0)) {
        status_ = kStatusNoEnergy;
        return;
    }
    prev_ = bufferA_;
    next_ = bufferB_;
    reflection_[0] = -(r[1] / r[0]);
    prev_[0] = 1.0;
    prev_[1] = reflection_[0];
    e_ = r[0] + r[1] * prev_[1];
    if (!(e_ > 0.0)) {
        status_ = kStatusUnstable;
        return;
    }
    s_ = 0.0;
    for (int j = 0; j <= 1; ++j) s_ = r[2 - j] * prev_[j] + s_;
    i_ = 2;
}

void ShortTermAhead::step() {
    if (i_ > kPostfilterOrder) return;
    const int i = i_++;
    const double* r = corr_;
    double* prev = prev_;
    double* next = next_;
    const double ki = -(s_ / e_);
    reflection_[i - 1] = ki;
    e_ = e_ + ki * s_;
    if (!(e_ > 0.0)) {
        status_ = kStatusUnstable;
        i_ = kPostfilterOrder + 1;
        return;
    }
    next[0] = 1.0;
    if (i < kPostfilterOrder) {
        double t = r[i + 1] * next[0] + 0.0;
        for (int j = 1; j <= i - 1; ++j) {
            next[j] = prev[j] + ki * prev[i - j];
            t = r[i + 1 - j] * next[j] + t;
        }
        next[i] = ki;
        s_ = r[1] * next[i] + t;
    } else {
        for (int j = 1; j <= i - 1; ++j) next[j] = prev[j] + ki * prev[i - j];
        next[i] = ki;
    }
    prev_ = next;
    next_ = prev;
}

void ShortTermAhead::finish() {
    while (i_ <= kPostfilterOrder) step();
    if (!skipped_ && status_ == kStatusOk)
        for (int j = 0; j <= kPostfilterOrder; ++j) lpc_[j] = prev_[j];
}

void ShortTermAhead::commit(PostfilterState& pf) const {
    for (int k = 0; k <= kPostfilterOrder; ++k) pf.recursiveCorr[k] = rrec_[k];
    pf.recursiveCorr[kSynthesisOrder] = rrec_[kSynthesisOrder];
    if (skipped_) return;
    for (int k = 0; k < kPostfilterOrder; ++k) pf.reflectionCoeffs[k] = reflection_[k];
    if (status_ == kStatusOk)
        for (int j = 0; j <= kPostfilterOrder; ++j) pf.lpcCoeffs[j] = lpc_[j];
}

void postfilterAddInput(double* x, double* y, const double u[kVectorSize]) {
    for (int k = 0; k < kVectorSize; ++k) x[k] = u[k];
    for (int k = 0; k < kVectorSize; ++k) y[k + 1] = u[k];
}

void postfilterResidual(PostfilterState& pf, const double u[kVectorSize]) {
    // The memory m[1..10] (m[1] newest) as a history oldest first.
    double h[kPostfilterOrder + kVectorSize];
    for (int k = 1; k <= kPostfilterOrder; ++k) h[kPostfilterOrder - k] = pf.inverseMemory[k - 1];
    postfilterResidual(pf, u, h + kPostfilterOrder);
    for (int k = 1; k <= kPostfilterOrder; ++k) pf.inverseMemory[k - 1] = h[kPostfilterOrder + kVectorSize - k];
}

void postfilterResidual(PostfilterState& pf, const double u[kVectorSize], double* m) {
    double* r = residualOrigin(pf);
    const double* a = pf.lpcCoeffs;
    if (pf.residualPos == kPitchWindow) pf.residualPos = kPitchWindow - kPitchUpdate;
    // Before sample j (1..5), the memory's m[k] is the input k samples
    // back, m[j - 1 - k] here.
    for (int j = 1; j <= kVectorSize; ++j) {
        double v = u[j - 1];
        for (int k = kPostfilterOrder; k >= 1; --k) v = v + a[k] * m[j - 1 - k];
        r[pf.residualPos + j] = v;
        m[j - 1] = u[j - 1];
    }
    pf.residualPos += kVectorSize;
}

void postfilterPitchAnalysis(PostfilterState& pf) { postfilterPitchAnalysis(pf, speechOrigin(pf)); }

void postfilterPitchAnalysis(PostfilterState& pf, const double* y) { postfilterPitchAnalysis(pf, y, nullptr); }

void postfilterPitchAnalysis(PostfilterState& pf, const double* y, ShortTermAhead* ahead) {
    double* r = residualOrigin(pf);
    double* e = decimatedOrigin(pf);
    double* s = pf.lowpassState;  // s[1..3] at [0..2]

    for (int i = kPitchWindow - kPitchUpdate + 1; i <= kPitchWindow; ++i) {
        const double w = r[i] - kDen1 * s[0] - kDen2 * s[1] - kDen3 * s[2];
        if (i % kDecimation == 0) e[i / kDecimation] = kNum0 * w + kNum1 * s[0] + kNum2 * s[1] + kNum3 * s[2];
        s[2] = s[1];
        s[1] = s[0];
        s[0] = w;
        if (ahead != nullptr && i % 2 == 0) ahead->step();
    }
    if (ahead != nullptr) ahead->finish();

    int kc;
    double coarseCorr;
    bestLag(e, kDecimatedWindow, kPitchMin / kDecimation, kPitchMax / kDecimation, kc, coarseCorr);
    constexpr int decimatedUpdate = kPitchUpdate / kDecimation;
    for (int m = -kDecimatedPast; m <= kDecimatedWindow - decimatedUpdate; ++m) e[m] = e[m + decimatedUpdate];

    // The tap's sums over the speech (ey, cy) for the period chosen: those
    // of every lag of the fine search are formed beside its correlations;
    // when the search around the previous period runs, its lag q nearly
    // always becomes the period, so the sums for q are formed beside the
    // energies (independent chains side by side) and kept if it does.
    int p;
    double cp, ey, cy;
    fineSearch(r, y, kDecimation * kc - (kDecimation - 1), kDecimation * kc + (kDecimation - 1), p, cp, ey, cy);
    if (p >= pf.prevPitchPeriod + kPitchDelta + 1) {
        int q;
        double cq;
        searchResidual(r, pf.prevPitchPeriod - kPitchDelta, pf.prevPitchPeriod + kPitchDelta, q, cq);
        double ep = 0.0, eq = 0.0, eyq = 0.0, cyq = 0.0;
        for (int i = 1; i <= kPitchWindow; ++i) {
            ep = r[i - p] * r[i - p] + ep;
            eq = r[i - q] * r[i - q] + eq;
            const int n = i - kPitchWindow;  // 1 - kPitchWindow .. 0
            eyq = y[n - q] * y[n - q] + eyq;
            cyq = y[n - q] * y[n] + cyq;
        }
        const double tp = clippedTap(cp, ep);
        const double tq = clippedTap(cq, eq);
        if (tq > kTapRatio * tp) {
            p = q;
            ey = eyq;
            cy = cyq;
        }
    }
    pf.pitchPeriod = p;
    pf.prevPitchPeriod = p;

    for (int i = -kResidualPast; i <= kPitchWindow - kPitchUpdate; ++i) r[i] = r[i + kPitchUpdate];

    double beta = ey == 0.0 ? 0.0 : cy / ey;
    if (beta > 1.0) beta = 1.0;
    if (beta < kTapThreshold) beta = 0.0;
    pf.ltpZeroCoeff = kLtpZeroFactor * beta;
    pf.ltpGain = 1.0 / (1.0 + pf.ltpZeroCoeff);
}

void postfilterCoefficientUpdate(PostfilterState& pf) {
    for (int k = 1; k <= kPostfilterOrder; ++k) {
        pf.zeroCoeffs[k] = pf.zeroFactors[k - 1] * pf.lpcCoeffs[k];
        pf.poleCoeffs[k] = pf.poleFactors[k - 1] * pf.lpcCoeffs[k];
    }
    pf.tiltCoeff = kTiltFactor * pf.reflectionCoeffs[0];
}

}  // namespace celpkit
