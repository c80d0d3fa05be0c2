// Postfilter analysis: short-term LPC analysis of the postfilter's own input,
// its residual, the pitch analysis on the residual and the coefficient update.
#include "codec_internal.h"
#include "lpc_analysis.h"
#include "postfilter_internal.h"

#include <cstring>

namespace celpkit {
namespace {

constexpr double kPoleFactor = 0.75;
constexpr double kZeroFactor = static_cast<double>(0.65f);
constexpr double kTiltFactor = static_cast<double>(0.15f);
constexpr double kLtpZeroFactor = static_cast<double>(0.15f);
constexpr double kTapRatio = static_cast<double>(0.4f);
constexpr double kTapThreshold = static_cast<double>(0.6f);
constexpr double kCorrFloor = static_cast<double>(-1e30f);
constexpr int kPitchMin = 20;
constexpr int kPitchMax = 140;
constexpr int kPitchDelta = 6;

// Third-order decimation low-pass, direct form II.
constexpr double kDen1 = static_cast<double>(-2.34036589f);
constexpr double kDen2 = static_cast<double>(2.01190019f);
constexpr double kDen3 = static_cast<double>(-0.614109218f);
constexpr double kNum0 = static_cast<double>(0.0357081667f);
constexpr double kNum1 = static_cast<double>(-0.00699562440f);
constexpr double kNum2 = static_cast<double>(-0.00699562440f);
constexpr double kNum3 = static_cast<double>(0.0357081667f);

double* lpcHistory(PostfilterState& pf) { return pf.lpcHistory + 105; }      // x[-105..4]
double* residual(PostfilterState& pf) { return pf.residual + 139; }          // r[-139..100]
double* decimated(PostfilterState& pf) { return pf.decimated + 34; }         // e[-34..25]
double* speechHistory(PostfilterState& pf) { return pf.speechHistory + 239; } // y[-239..5]

// c[k - lo] = sum over i = 1..n, ascending, of x[i - k] * x[i], for the lags
// k = lo..hi (at most 31). Four lags are summed side by side; each sum keeps
// its own order.
void lagCorrelations(const double* x, int n, int lo, int hi, double* c) {
    int k = lo;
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

// The first lag of lo..hi with the highest correlation: ascending search,
// replaced only on a strictly greater value, starting from kCorrFloor.
void bestLag(const double* x, int n, int lo, int hi, int& lag, double& corr) {
    double c[31];
    lagCorrelations(x, n, lo, hi, c);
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

// Fine pitch search over lags lo..hi (clamped to the pitch range) on the
// residual window r[1..100].
void searchResidual(const double* r, int lo, int hi, int& lag, double& corr) {
    if (lo < kPitchMin) lo = kPitchMin;
    if (hi > kPitchMax) hi = kPitchMax;
    bestLag(r, 100, lo, hi, lag, corr);
}

double clippedTap(double corr, double energy) {
    double tap = energy == 0.0 ? 0.0 : corr / energy;
    if (tap > 1.0) tap = 1.0;
    if (tap < 0.0) tap = 0.0;
    return tap;
}

}  // namespace

void postfilterReset(PostfilterState& pf) {
    const CodecTables& t = codecTables();
    std::memset(pf.lpcHistory, 0, sizeof pf.lpcHistory);
    std::memcpy(pf.window, t.synthWindow, sizeof pf.window);
    std::memset(pf.recursiveCorr, 0, sizeof pf.recursiveCorr);
    std::memset(pf.inverseMemory, 0, sizeof pf.inverseMemory);
    std::memset(pf.residual, 0, sizeof pf.residual);
    pf.residualPos = 85;
    std::memset(pf.lowpassState, 0, sizeof pf.lowpassState);
    std::memset(pf.decimated, 0, sizeof pf.decimated);
    pf.prevPitchPeriod = 50;
    for (int k = 1; k <= 10; ++k) {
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

void postfilterShortTermAnalysis(PostfilterState& pf) {
    // The hybrid-window analysis of lags 0..50, of which the recursion reads
    // lags 0..10 and the guard lag 50. Every lag's recursive part and sum
    // depend on that lag alone, so lags 11..49, which nothing reads, are not
    // formed: recursiveCorr[11..49] stay zero, and every value that is read is
    // the same, bit for bit.
    double windowed[105];
    double corr[51];
    windowHistory(lpcHistory(pf), pf.window, 105, windowed);
    hybridWindowLags<double>(windowed, 35, 20, 0, 10, 0.75, pf.recursiveCorr, corr);
    hybridWindowLags<double>(windowed, 35, 20, 50, 50, 0.75, pf.recursiveCorr, corr);
    corr[0] = codecTables().whiteNoiseCorrection * corr[0];
    if (corr[50] == 0.0) return;
    int32_t status;
    levinsonDurbin(corr, 10, pf.lpcCoeffs, pf.reflectionCoeffs, status);
}

void postfilterAddInput(PostfilterState& pf, const double u[kVectorSize]) {
    double* x = lpcHistory(pf);
    double* y = speechHistory(pf);
    for (int k = 0; k < kVectorSize; ++k) x[k] = u[k];
    for (int i = -105; i <= -1; ++i) x[i] = x[i + 5];
    for (int k = 0; k < kVectorSize; ++k) y[k + 1] = u[k];
}

void postfilterResidual(PostfilterState& pf, const double u[kVectorSize]) {
    double* r = residual(pf);
    const double* a = pf.lpcCoeffs;
    double* m = pf.inverseMemory;  // m[1..10] at [0..9]
    if (pf.residualPos == 100) pf.residualPos = 80;
    for (int j = 1; j <= 5; ++j) {
        double v = u[j - 1];
        for (int k = 10; k >= 1; --k) v = v + a[k] * m[k - 1];
        r[pf.residualPos + j] = v;
        for (int k = 9; k >= 1; --k) m[k] = m[k - 1];
        m[0] = u[j - 1];
    }
    pf.residualPos += 5;
}

void postfilterPitchAnalysis(PostfilterState& pf) {
    double* r = residual(pf);
    double* e = decimated(pf);
    double* s = pf.lowpassState;  // s[1..3] at [0..2]

    for (int i = 81; i <= 100; ++i) {
        const double w = r[i] - kDen1 * s[0] - kDen2 * s[1] - kDen3 * s[2];
        if (i % 4 == 0) e[i / 4] = kNum0 * w + kNum1 * s[0] + kNum2 * s[1] + kNum3 * s[2];
        s[2] = s[1];
        s[1] = s[0];
        s[0] = w;
    }

    int kc;
    double coarseCorr;
    bestLag(e, 25, kPitchMin / 4, kPitchMax / 4, kc, coarseCorr);
    for (int m = -34; m <= 20; ++m) e[m] = e[m + 5];

    int p;
    double cp;
    searchResidual(r, 4 * kc - 3, 4 * kc + 3, p, cp);
    if (p >= pf.prevPitchPeriod + kPitchDelta + 1) {
        int q;
        double cq;
        searchResidual(r, pf.prevPitchPeriod - kPitchDelta, pf.prevPitchPeriod + kPitchDelta, q, cq);
        double ep = 0.0, eq = 0.0;
        for (int i = 1; i <= 100; ++i) {
            ep = r[i - p] * r[i - p] + ep;
            eq = r[i - q] * r[i - q] + eq;
        }
        const double tp = clippedTap(cp, ep);
        const double tq = clippedTap(cq, eq);
        if (tq > kTapRatio * tp) p = q;
    }
    pf.pitchPeriod = p;
    pf.prevPitchPeriod = p;

    for (int i = -139; i <= 80; ++i) r[i] = r[i + 20];

    const double* y = speechHistory(pf);
    double ey = 0.0, cy = 0.0;
    for (int i = -99; i <= 0; ++i) {
        ey = y[i - p] * y[i - p] + ey;
        cy = y[i - p] * y[i] + cy;
    }
    double beta = ey == 0.0 ? 0.0 : cy / ey;
    if (beta > 1.0) beta = 1.0;
    if (beta < kTapThreshold) beta = 0.0;
    pf.ltpZeroCoeff = kLtpZeroFactor * beta;
    pf.ltpGain = 1.0 / (1.0 + pf.ltpZeroCoeff);
}

void postfilterCoefficientUpdate(PostfilterState& pf) {
    for (int k = 1; k <= 10; ++k) {
        pf.zeroCoeffs[k] = pf.zeroFactors[k - 1] * pf.lpcCoeffs[k];
        pf.poleCoeffs[k] = pf.poleFactors[k - 1] * pf.lpcCoeffs[k];
    }
    pf.tiltCoeff = kTiltFactor * pf.reflectionCoeffs[0];
}

}  // namespace celpkit
