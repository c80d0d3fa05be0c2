// The literal reading of the codec (literal_codec.h): one function per step,
// written as the steps are numbered, without any shortcut.
#include "literal_codec.h"

#include <cmath>
#include <cstring>

#include "codec.h"
#include "extended_precision.h"

namespace literal {
namespace {

const celpkit::CodecTables& tables() { return celpkit::codecTables(); }

// The place of vector v in the four-vector cycle: v mod 4, with v taken as
// an unsigned 32-bit number.
int phase(int32_t v) { return static_cast<int>(static_cast<uint32_t>(v) % 4u); }

// Rounding to the nearest integer, halves away from zero.
double nint(double x) { return x >= 0.0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5); }

// Quantizes base^power to a whole number of 1/16384ths: 0.75^10 * 16384 is about 922.64, so the
// stored factor is 923/16384.
double factor(double base, int power) { return nint(std::pow(base, power) * 16384.0) / 16384.0; }

// Levinson-Durbin recursion of order M on r[0..M]; a[0..M] in/out, k[1..M]
// out. On failure a[0..M] is put back as it was on entry.
void levinsonDurbin(const double* r, int M, double* a, double* k, int& status) {
    // Holds a[0..M], so M may be at most 99; the callers use 10 and 50.
    double save[100];
    status = 0;
    for (int j = 0; j <= M; ++j) save[j] = a[j];
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // energies.
    if (!(r[0] > 0.0)) {
        status = 1;
        for (int j = 0; j <= M; ++j) a[j] = save[j];
        return;
    }
    k[1] = -(r[1] / r[0]);
    a[0] = 1.0;
    a[1] = k[1];
    double E = r[0] + r[1] * a[1];
    if (!(E > 0.0)) {
        status = 2;
        for (int j = 0; j <= M; ++j) a[j] = save[j];
        return;
    }
    for (int i = 2; i <= M; ++i) {
        double s = 0.0;
        // The term j = 0 relies on a[0] having been set to 1 above. The order of summation decides
        // the last bits, so changing it breaks bit-for-bit comparison.
        for (int j = 0; j <= i - 1; ++j) s = r[i - j] * a[j] + s;
        k[i] = -(s / E);
        // Updates the coefficients in place by symmetric pairs, reading both before writing
        // either. For i = 4 the pairs are (1,3) and (2,2); in the middle pair both assignments
        // store the same value.
        for (int j = 1; j <= i / 2; ++j) {
            const double aj = a[j];
            const double aij = a[i - j];
            a[j] = aj + k[i] * aij;
            a[i - j] = aij + k[i] * aj;
        }
        a[i] = k[i];
        // Since s equals -k[i] * E, this is E * (1 - k[i]^2) without a second product. With r =
        // {1, 0.5}, the first step above gives k[1] = -0.5 and E = 0.75.
        E = E + k[i] * s;
        if (!(E > 0.0)) {
            status = 2;
            // Only a is restored. The entries k[1..i] computed so far stay overwritten, which a
            // caller passing a persistent k array has to allow for.
            for (int j = 0; j <= M; ++j) a[j] = save[j];
            return;
        }
    }
}

// One run of the hybrid-window autocorrelation: x[-1] newest .. x[-N]
// oldest; w(i) is the window entry i (1..N); each lag's sum is formed in Acc
// and rounded to double when it is stored.
template <typename Acc, typename Window>
void hybridWindow(const double* x, Window w, int N, int Nn, int Nu, int L, double decay, double* rrec, double* R) {
    // N is at most 105, and the highest index read below is Nn + Nu + L, which equals N in each of
    // the three uses: 20+4+10 = 34, 35+20+50 = 105 and 30+20+10 = 60.
    double ws[106];  // ws[1..N]
    for (int i = 1; i <= N; ++i) ws[i] = x[-i] * w(i);
    for (int k = 0; k <= L; ++k) {
        Acc s = 0;
        // Nu equals the number of values that arrive between two runs (four vectors: 4 gains or 20
        // samples), so each value enters the recursive sum once, after it has aged past the newest
        // Nn.
        for (int j = Nn + 1; j <= Nn + Nu; ++j) s = Acc(ws[j + k]) * Acc(ws[j]) + s;
        rrec[k] = static_cast<double>(Acc(rrec[k]) * Acc(decay) + s);
    }
    for (int k = 0; k <= L; ++k) {
        Acc s = 0;
        for (int j = 1; j <= Nn; ++j) s = Acc(ws[j + k]) * Acc(ws[j]) + s;
        // The newest Nn values are added only to the result, not to rrec, because they will reach
        // the recursive part in later runs.
        R[k] = static_cast<double>(Acc(rrec[k]) + s);
    }
    // Raises the zero lag by 1/256. It is applied to R after rrec has been stored, so the increase
    // does not accumulate from run to run.
    R[0] = 1.00390625 * R[0];
}

// Refits the log-gain predictor from the 34 past values h[-34..-1]. On either early return the old
// coefficients stay in use, but rrec has already advanced.
void gainUpdate(GainRecord& g) {
    const double* h = g.h + 34;
    double R[11], k[51];
    hybridWindow<double>(h, [](int i) { return tables().gainWindow[i - 1]; }, 34, 20, 4, 10, 0.75, g.rrec, R);
    if (R[10] == 0.0) return;
    int status;
    levinsonDurbin(R, 10, g.b, k, status);
    if (status != 0) return;
    for (int i = 1; i <= 10; ++i) g.b[i] = tables().gainBandwidth[i - 1] * g.b[i];
}

// Refits the 50th-order synthesis filter from past output. Passing y - 10 makes y[-11] the newest
// sample analysed and y[-115] the oldest, so the two latest vectors are left out and the history
// needs 115 entries.
void synthesisUpdate(SynthesisRecord& s) {
    const double* y = s.y + 115;
    double R[51], k[51];
    hybridWindow<double>(y - 10, [](int i) { return tables().synthWindow[i - 1]; }, 105, 35, 20, 50, 0.75, s.rrec,
                         R);
    if (R[50] == 0.0) return;
    int status;
    levinsonDurbin(R, 50, s.a, k, status);
    if (status != 0) return;
    for (int i = 1; i <= 50; ++i) s.a[i] = tables().synthBandwidth[i - 1] * s.a[i];
}

// Analyses past input only: weightedError has already stored the current vector in s[0..4], but
// the window starts at s[-1]. The coefficients therefore do not depend on the codeword being
// tried. The recursion works on a local array, so a failed run leaves both filters as they were.
void weightingUpdate(WeightingRecord& w) {
    const double* s = w.s + 60;
    double R[11], lpc[11], k[11];
    hybridWindow<celpkit::WeightingAccumulator>(s, [&w](int i) { return w.window[i]; }, 60, 30, 20, 10, 0.5, w.rrec, R);
    if (R[10] == 0.0) return;
    for (int i = 0; i <= 10; ++i) lpc[i] = 0.0;
    int status;
    levinsonDurbin(R, 10, lpc, k, status);
    if (status != 0) return;
    for (int i = 1; i <= 10; ++i) {
        w.zeroCoeffs[i] = w.zeroFactors[i] * lpc[i];
        w.poleCoeffs[i] = w.poleFactors[i] * lpc[i];
    }
}

// Postfilter constants, single-precision values held as doubles.
const double kAgc = static_cast<double>(0.99f);
const double kZeroBase = static_cast<double>(0.65f);
const double kTilt = static_cast<double>(0.15f);
const double kLtp = static_cast<double>(0.15f);
const double kRatio = static_cast<double>(0.4f);
const double kThreshold = static_cast<double>(0.6f);
const double kFloor = static_cast<double>(-1e30f);
// Third-order low-pass used before decimation by four. Numerator and denominator (with its leading
// 1) both sum to about 0.057425, so the gain at zero frequency is about 1.
const double den1 = static_cast<double>(-2.34036589f), den2 = static_cast<double>(2.01190019f),
             den3 = static_cast<double>(-0.614109218f);
const double num0 = static_cast<double>(0.0357081667f), num1 = static_cast<double>(-0.00699562440f),
             num2 = static_cast<double>(-0.00699562440f), num3 = static_cast<double>(0.0357081667f);

// Fields not assigned here, among them a, k, y, pitchPeriod, ltpB and tilt, keep what the record
// held: zeros after decoderInit, earlier values when a stream restarts in a used record.
void postfilterInit(PostfilterRecord& p) {
    for (double& v : p.x) v = 0.0;
    for (int i = 1; i <= 105; ++i) p.window[i] = tables().synthWindow[i - 1];
    for (double& v : p.rrec) v = 0.0;
    for (double& v : p.m) v = 0.0;
    for (double& v : p.r) v = 0.0;
    // Vectors 0, 1 and 2 then write r[86..90], r[91..95] and r[96..100], and vector 3 wraps to
    // r[81..85]. The block is thus complete exactly when the pitch analysis runs, at phase 2.
    p.residualPos = 85;
    for (double& v : p.lp) v = 0.0;
    for (double& v : p.e) v = 0.0;
    p.prevPitchPeriod = 50;
    for (int k = 1; k <= 10; ++k) {
        p.poleFactors[k] = factor(0.75, k);
        p.zeroFactors[k] = factor(kZeroBase, k);
    }
    p.ltpG = 1.0;
    for (int k = 0; k <= 10; ++k) p.zeroCoeffs[k] = p.poleCoeffs[k] = 0.0;
    p.zeroCoeffs[0] = 1.0;
    p.poleCoeffs[0] = 1.0;
    for (double& v : p.zm) v = 0.0;
    for (double& v : p.pm) v = 0.0;
    p.agcScale = 1.0;
    p.started = 1;
}

// Runs before the current vector joins x, so it covers samples up to the previous vector. Lags up
// to 50 are formed because the recursive part needs them and R[50] is the validity test, but the
// recursion uses only the first 10.
void shortTermAnalysis(PostfilterRecord& p) {
    const double* x = p.x + 105;
    double R[51];
    hybridWindow<double>(x, [&p](int i) { return p.window[i]; }, 105, 35, 20, 50, 0.75, p.rrec, R);
    if (R[50] == 0.0) return;
    int status;
    levinsonDurbin(R, 10, p.a, p.k, status);
}

// Search of lags lo..hi for the highest correlation of x[i-k] with x[i],
// i = 1..n; the first lag wins a tie.
void search(const double* x, int n, int lo, int hi, int& lag, double& best) {
    // The caller must supply x from index 1 - hi to n. With hi = 140 the lowest read is r[-139],
    // and with hi = 35 it is e[-34], the first element of each array.
    best = kFloor;
    lag = lo;
    for (int k = lo; k <= hi; ++k) {
        double cc = 0.0;
        for (int i = 1; i <= n; ++i) cc = x[i - k] * x[i] + cc;
        if (cc > best) {
            best = cc;
            lag = k;
        }
    }
}

// Finds the pitch period in two steps, a coarse search on the decimated residual and a fine one at
// full rate, then tests the result against the previous period. The long-term gain comes last,
// from decoded speech instead of the residual.
void pitchAnalysis(PostfilterRecord& p) {
    double* r = p.r + 139;
    double* e = p.e + 34;
    double* s = p.lp;
    for (int i = 81; i <= 100; ++i) {
        const double w = r[i] - den1 * s[1] - den2 * s[2] - den3 * s[3];
        // Keeps every fourth filter output: i = 84, 88, 92, 96 and 100 fill e[21..25]. The delay
        // line still has to advance for all 20 samples.
        if (i % 4 == 0) e[i / 4] = num0 * w + num1 * s[1] + num2 * s[2] + num3 * s[3];
        s[3] = s[2];
        s[2] = s[1];
        s[1] = w;
    }
    int kc;
    double coarse;
    search(e, 25, 5, 35, kc, coarse);
    for (int m = -34; m <= 20; ++m) e[m] = e[m + 5];
    // The fine search covers the full-rate lags around the coarse one. For kc = 5 the range 17..23
    // is cut to 20..23; for kc = 35, 137..143 becomes 137..140.
    int lo = 4 * kc - 3, hi = 4 * kc + 3;
    if (lo < 20) lo = 20;
    if (hi > 140) hi = 140;
    int P;
    double Cp;
    search(r, 100, lo, hi, P, Cp);
    // A period much longer than the last may be a multiple of the true one. With a previous period
    // of 50 and P = 100, the best lag Q in 44..56 replaces P if its clamped predictor gain exceeds
    // 0.4 times that of P.
    if (P >= p.prevPitchPeriod + 7) {
        lo = p.prevPitchPeriod - 6;
        hi = p.prevPitchPeriod + 6;
        if (lo < 20) lo = 20;
        if (hi > 140) hi = 140;
        int Q;
        double Cq;
        search(r, 100, lo, hi, Q, Cq);
        double Ep = 0.0, Eq = 0.0;
        for (int i = 1; i <= 100; ++i) Ep = r[i - P] * r[i - P] + Ep;
        for (int i = 1; i <= 100; ++i) Eq = r[i - Q] * r[i - Q] + Eq;
        double tp = Ep == 0.0 ? 0.0 : Cp / Ep;
        double tq = Eq == 0.0 ? 0.0 : Cq / Eq;
        if (tp > 1.0) tp = 1.0;
        if (tq > 1.0) tq = 1.0;
        if (tp < 0.0) tp = 0.0;
        if (tq < 0.0) tq = 0.0;
        if (tq > kRatio * tp) P = Q;
    }
    p.pitchPeriod = P;
    p.prevPitchPeriod = P;
    // Must follow the searches, which need the unshifted residual. The next four vectors overwrite
    // r[81..100] before it is analysed again.
    for (int i = -139; i <= 80; ++i) r[i] = r[i + 20];
    const double* y = p.y + 239;
    double Ey = 0.0, Cy = 0.0;
    // Uses the 100 samples before the current vector, which already sits in y[1..5]. The oldest
    // read is y[-99 - 140] = y[-239], the start of the history.
    for (int i = -99; i <= 0; ++i) Ey = y[i - P] * y[i - P] + Ey;
    for (int i = -99; i <= 0; ++i) Cy = y[i - P] * y[i] + Cy;
    double beta = Ey == 0.0 ? 0.0 : Cy / Ey;
    // A gain below 0.6 counts as unvoiced: ltpB becomes 0 and ltpG 1, so the long-term filter
    // passes speech unchanged. At beta = 1 they are 0.15 and about 0.87.
    if (beta > 1.0) beta = 1.0;
    if (beta < kThreshold) beta = 0.0;
    p.ltpB = kLtp * beta;
    p.ltpG = 1.0 / (1.0 + p.ltpB);
}

// Pole-zero weighting of x[0..4] into y[0..4] with the ten past values of
// each.
void weight(const WeightingRecord& w, const double* x, double* y) {
    // For n > 0 the pole sum reads outputs written earlier in this same loop, so samples must be
    // processed in order.
    for (int n = 0; n <= 4; ++n) {
        double v = x[n];
        for (int i = 1; i <= 10; ++i) v = v + w.zeroCoeffs[i] * x[n - i];
        for (int i = 1; i <= 10; ++i) v = v - w.poleCoeffs[i] * y[n - i];
        y[n] = v;
    }
}

// Scales to file units, where 0.0625 becomes 0.5 and rounds to 1. Clamping precedes the cast
// because converting an out-of-range double to int16_t is undefined.
int16_t fileSample(double value) {
    const double r = nint(value * 8.0);
    if (r > 32767.0) return 32767;
    if (r < -32768.0) return -32768;
    return static_cast<int16_t>(r);
}

// Adding as unsigned avoids signed overflow. After 2147483647 the counter turns negative, and the
// four-vector cycle goes on unbroken because phase() also works unsigned.
int32_t next(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); }

}  // namespace

void init(Codec& c) {
    std::memset(&c, 0, sizeof c);
    for (int n = -10; n <= -1; ++n) c.gain.lg[10 + n] = -32.0;
    c.gain.h[34 - 1] = c.gain.h[34 - 2] = c.gain.h[34 - 3] = -32.0;
    c.gain.b[0] = 1.0;
    // With every lg at -32 the first prediction is 32 - (-1) * (-32) = 0 dB, a gain of 1.
    c.gain.b[1] = -1.0;
    c.synth.a[0] = 1.0;
    WeightingRecord& w = c.weighting;
    static const int kWindow[60] = {
        1957,  3908,  5845,  7760,  9648,  11502, 13314, 15079, 16790, 18441, 20026, 21540,
        22976, 24331, 25599, 26775, 27856, 28837, 29715, 30487, 31150, 31702, 32141, 32464,
        32672, 32763, 32738, 32595, 32336, 31961, 31472, 30931, 30400, 29878, 29365, 28860,
        28364, 27877, 27398, 26927, 26465, 26010, 25563, 25124, 24693, 24268, 23851, 23442,
        23039, 22643, 22254, 21872, 21496, 21127, 20764, 20407, 20057, 19712, 19373, 19041};
    for (int i = 1; i <= 60; ++i) w.window[i] = kWindow[i - 1] / 32768.0;
    for (int i = 1; i <= 10; ++i) {
        w.zeroFactors[i] = factor(static_cast<double>(0.9f), i);
        w.poleFactors[i] = factor(static_cast<double>(0.6f), i);
    }
    // The other coefficients are still zero, so the weighting filters pass their input unchanged
    // until the first successful update.
    w.zeroCoeffs[0] = 1.0;
    w.poleCoeffs[0] = 1.0;
}

bool decodeVector(Codec& c, int32_t v, int32_t cw, double out[5], int32_t limitOutput) {
    // 1. Codeword check.
    if (cw < 0 || cw > 1023) return false;
    GainRecord& g = c.gain;
    SynthesisRecord& sy = c.synth;
    double* lg = g.lg + 10;
    double* h = g.h + 34;
    double* y = sy.y + 115;
    // 2. Log-gain predictor update.
    if (phase(v) == 1) gainUpdate(g);
    // 3. Gain prediction.
    double gain = 32.0;
    for (int i = 1; i <= 10; ++i) gain = gain - g.b[i] * lg[-i];
    // Limits the predicted gain to 0..60 dB, that is, a factor G from 1 to 1000.
    if (gain < 0.0) gain = 0.0;
    if (gain > 60.0) gain = 60.0;
    gain = gain / 20.0;
    const double G = std::pow(10.0, gain);
    // 4. Excitation.
    double e[5];
    for (int k = 0; k <= 4; ++k) e[k] = tables().scaledCodebook[cw][k] * G;
    // 5. Log-gain of this vector.
    double s = 0.0;
    for (int k = 0; k <= 4; ++k) s = e[k] * e[k] + s;
    double m = s / 5.0;
    // Keeps the logarithm defined for a silent excitation and makes -32 the lowest log-gain
    // stored.
    if (m < 1.0) m = 1.0;
    lg[0] = 10.0 * std::log10(m) - 32.0;
    // 6. Synthesis filter update.
    if (phase(v) == 2) synthesisUpdate(sy);
    // 7. Synthesis.
    for (int k = 0; k <= 4; ++k) {
        y[k] = e[k];
        for (int i = 1; i <= 50; ++i) y[k] = y[k] - sy.a[i] * y[k - i];
    }
    // 8. Limiting.
    if (limitOutput == 1) {
        // Clips y itself, so the limited samples also enter the filter history. That is why a
        // trial decode with limitOutput 0 leaves a different state from a committed one.
        for (int k = 0; k <= 4; ++k) {
            if (y[k] < -4095.0) y[k] = -4095.0;
            if (y[k] > 4095.0) y[k] = 4095.0;
        }
    }
    // 9. Output.
    for (int k = 0; k <= 4; ++k) out[k] = y[k];
    // 10. History updates.
    for (int n = -115; n <= -1; ++n) y[n] = y[n + 5];
    for (int n = -10; n <= -1; ++n) lg[n] = lg[n + 1];
    h[0] = lg[0];
    for (int n = -34; n <= -1; ++n) h[n] = h[n + 1];
    return true;
}

void postfilterVector(PostfilterRecord& p, int32_t v, const double in[5], double out[5]) {
    // The input is copied first because in and out may be the same array, as they are in decode().
    double u[6];  // u[1..5]
    for (int j = 1; j <= 5; ++j) u[j] = in[j - 1];
    // A record's first vector starts the stream; so does a counter of 0 that
    // does not follow the previous vector (a new stream in the same record).
    if (p.started == 0 || (v == 0 && p.expected != 0)) postfilterInit(p);
    // When the counter wraps round to 0, expected is also 0, so a continuing stream is not
    // reinitialised.
    p.expected = next(v);
    if (phase(v) == 0) shortTermAnalysis(p);
    // Add the vector to the histories.
    double* x = p.x + 105;
    double* y = p.y + 239;
    for (int j = 1; j <= 5; ++j) x[j - 1] = u[j];
    for (int i = -105; i <= -1; ++i) x[i] = x[i + 5];
    for (int j = 1; j <= 5; ++j) y[j] = u[j];
    // Residual.
    double* r = p.r + 139;
    if (p.residualPos == 100) p.residualPos = 80;
    for (int j = 1; j <= 5; ++j) {
        const int pos = p.residualPos + j;
        double acc = u[j];
        for (int k = 10; k >= 1; --k) acc = acc + p.a[k] * p.m[k];
        r[pos] = acc;
        for (int k = 10; k >= 2; --k) p.m[k] = p.m[k - 1];
        p.m[1] = u[j];
    }
    p.residualPos = p.residualPos + 5;
    // Needs the residual just written, and comes before the long-term filter so that a new period
    // applies to this same vector.
    if (phase(v) == 2) pitchAnalysis(p);
    if (phase(v) == 0) {
        for (int k = 1; k <= 10; ++k) {
            p.zeroCoeffs[k] = p.zeroFactors[k] * p.a[k];
            p.poleCoeffs[k] = p.poleFactors[k] * p.a[k];
        }
        p.tilt = kTilt * p.k[1];
    }
    // Long-term postfilter.
    double f[6];
    // Reads the history before it is aged, while y[1..5] is still directly after y[0].
    for (int i = 1; i <= 5; ++i) f[i] = (y[i - p.pitchPeriod] * p.ltpB + y[i]) * p.ltpG;
    for (int i = -239; i <= 0; ++i) y[i] = y[i + 5];
    // Short-term postfilter and tilt.
    for (int i = 1; i <= 5; ++i) {
        const double t = f[i];
        f[i] = t;
        for (int k = 10; k >= 1; --k) f[i] = f[i] + p.zeroCoeffs[k] * p.zm[k];
        for (int k = 10; k >= 2; --k) p.zm[k] = p.zm[k - 1];
        p.zm[1] = t;
        for (int k = 10; k >= 1; --k) f[i] = f[i] - p.poleCoeffs[k] * p.pm[k];
        for (int k = 10; k >= 2; --k) p.pm[k] = p.pm[k - 1];
        p.pm[1] = f[i];
        // pm[1] has just received this sample, so pm[2] is the previous pole-section output. The
        // tilt is added after storing and does not feed back into the filter.
        f[i] = f[i] + p.tilt * p.pm[2];
    }
    // Gain control.
    double sin = std::fabs(y[1]);
    for (int i = 2; i <= 5; ++i) sin = sin + std::fabs(y[i]);
    double sout = std::fabs(f[1]);
    for (int i = 2; i <= 5; ++i) sout = sout + std::fabs(f[i]);
    const double ratio = sout > 1.0 ? sin / sout : 1.0;
    for (int i = 1; i <= 5; ++i) {
        // The scale moves about 1% towards the ratio at each sample: from 1.0 with a ratio of 2 it
        // goes to roughly 1.01, then 1.0199.
        p.agcScale = (1.0 - kAgc) * ratio + kAgc * p.agcScale;
        out[i - 1] = f[i] * p.agcScale;
    }
}

// Filters input and decoded vector with the same coefficients, each with its own memory, and
// returns the RMS difference. It also ages all four histories, so a caller that is only trying a
// codeword must restore the state.
void weightedError(Codec& c, int32_t v, const double input[5], const double decoded[5], double& error) {
    WeightingRecord& w = c.weighting;
    double* s = w.s + 60;
    double* d = w.d + 10;
    double* uu = w.u + 10;
    double* vv = w.v + 10;
    for (int k = 0; k <= 4; ++k) s[k] = input[k];
    for (int k = 0; k <= 4; ++k) d[k] = decoded[k];
    if (phase(v) == 2) weightingUpdate(w);
    weight(w, s, vv);
    weight(w, d, uu);
    double sum = 0.0;
    for (int n = 0; n <= 4; ++n) sum = sum + (uu[n] - vv[n]) * (uu[n] - vv[n]) / 5.0;
    error = std::sqrt(sum);
    for (int n = -60; n <= -1; ++n) s[n] = s[n + 5];
    for (int n = -10; n <= -1; ++n) d[n] = d[n + 5];
    for (int n = -10; n <= -1; ++n) vv[n] = vv[n + 5];
    for (int n = -10; n <= -1; ++n) uu[n] = uu[n + 5];
}

void encodeVector(Codec& c, int32_t v, const double input[5], int32_t& cw) {
    const Codec saved = c;
    double best = static_cast<double>(1e30f);
    int32_t chosen = 0;
    double trial[5], error;
    for (int32_t t = 0; t <= 1023; ++t) {
        decodeVector(c, v, t, trial, 0);
        weightedError(c, v, input, trial, error);
        // An equal error also replaces the best, so the highest-numbered codeword wins a tie.
        if (!(error > best)) {
            best = error;
            chosen = t;
        }
        c = saved;
    }
    // The trials ran unlimited from the saved state; the winner is decoded again with limiting, so
    // the encoder keeps the same state as a decoder that limits its output.
    decodeVector(c, v, chosen, trial, 1);
    weightedError(c, v, input, trial, error);
    cw = chosen;
}

bool scoreCodeword(Codec& c, int32_t v, const double input[5], int32_t cw, double& error) {
    if (cw < 0 || cw > 1023) return false;
    const Codec saved = c;
    double vec[5], discarded;
    decodeVector(c, v, cw, vec, 0);
    weightedError(c, v, input, vec, error);
    // Without this restore the second decode would start one vector too late.
    c = saved;
    decodeVector(c, v, cw, vec, 1);
    weightedError(c, v, input, vec, discarded);
    return true;
}

void decoderInit(Decoder& d, int postfilter) {
    init(d.codec);
    // Zero-filling leaves started at 0, which makes postfilterVector initialise the record at the
    // first vector.
    std::memset(&d.postfilter, 0, sizeof d.postfilter);
    d.counter = 0;
    d.postfilterOn = postfilter == 1 ? 1 : 0;
}

size_t decode(Decoder& d, const uint16_t* codewords, size_t count, int16_t* samples) {
    for (size_t n = 0; n < count; ++n) {
        double vec[5];
        // Returns before the counter advances, so the state remains that after codeword n - 1 and
        // decoding can resume from there.
        if (!decodeVector(d.codec, d.counter, codewords[n], vec, 1)) return n;
        if (d.postfilterOn == 1) postfilterVector(d.postfilter, d.counter, vec, vec);
        for (int k = 0; k <= 4; ++k) samples[5 * n + k] = fileSample(vec[k]);
        d.counter = next(d.counter);
    }
    return count;
}

void scorerInit(Scorer& s) {
    init(s.codec);
    s.counter = 0;
    s.dbSum = 0.0;
    s.counted = 0;
}

size_t score(Scorer& s, const int16_t* samples, const uint16_t* codewords, size_t count) {
    for (size_t n = 0; n < count; ++n) {
        double input[5];
        double sum = 0.0;
        for (int k = 0; k <= 4; ++k) {
            input[k] = samples[5 * n + k] / 8.0;
            sum = sum + input[k] * input[k] / 5.0;
        }
        const double level = std::sqrt(sum);
        double error;
        if (!scoreCodeword(s.codec, s.counter, input, codewords[n], error)) return n;
        // Keeps the ratio finite for an exact match: a level of 100 with zero error counts as 80
        // dB.
        if (error < static_cast<double>(0.01f)) error = static_cast<double>(0.01f);
        // Quiet vectors are left out of the average but have already updated the codec state. Five
        // samples of 80 give a level of exactly 10 and are not counted.
        if (level > 10.0) {
            s.dbSum = s.dbSum + 20.0 * std::log10(level / error);
            s.counted = s.counted + 1;
        }
        s.counter = next(s.counter);
    }
    return count;
}

float scorerWsnr(const Scorer& s) {
    return static_cast<float>(s.counted > 0 ? s.dbSum / static_cast<double>(s.counted) : 0.0);
}

void encoderInit(Encoder& e) {
    init(e.codec);
    e.counter = 0;
}

// State and counter carry over between calls, so a signal may be encoded in several pieces of
// whole vectors.
void encode(Encoder& e, const int16_t* samples, size_t vectors, uint16_t* codewords) {
    for (size_t n = 0; n < vectors; ++n) {
        double input[5];
        for (int k = 0; k <= 4; ++k) input[k] = samples[5 * n + k] / 8.0;
        int32_t cw;
        encodeVector(e.codec, e.counter, input, cw);
        codewords[n] = static_cast<uint16_t>(cw);
        e.counter = next(e.counter);
    }
}

}  // namespace literal
