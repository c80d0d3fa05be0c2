// Levinson-Durbin recursion.
#include "codec_internal.h"
#include "lpc_analysis.h"

namespace celpkit {

void levinsonDurbin(const double* r, int32_t order, double* a, double* k, int32_t& status) {
    status = kStatusOk;
    if (!(r[0] > 0.0)) {
        status = kStatusNoEnergy;
        return;  // a is untouched
    }
    // The recursion runs on two local coefficient sets, the one of the
    // previous order and the one being formed, and writes a only on success,
    // so a failure leaves the caller's coefficients exactly as they were.
    // Forming every new a[j] from the previous set is the same arithmetic as
    // updating the pairs a[j], a[i-j] in place from their previous values.
    double bufferA[100], bufferB[100];
    double* prev = bufferA;
    double* next = bufferB;
    // k[i] of the recursion is stored at k[i - 1].
    k[0] = -(r[1] / r[0]);
    prev[0] = 1.0;
    prev[1] = k[0];
    double e = r[0] + r[1] * prev[1];
    if (!(e > 0.0)) {
        status = kStatusUnstable;
        return;
    }
    for (int i = 2; i <= order; ++i) {
        double s = 0.0;
        for (int j = 0; j <= i - 1; ++j) s = r[i - j] * prev[j] + s;
        const double ki = -(s / e);
        k[i - 1] = ki;
        next[0] = 1.0;
        for (int j = 1; j <= i - 1; ++j) next[j] = prev[j] + ki * prev[i - j];
        next[i] = ki;
        e = e + ki * s;
        if (!(e > 0.0)) {
            status = kStatusUnstable;
            return;
        }
        double* swap = prev;
        prev = next;
        next = swap;
    }
    for (int j = 0; j <= order; ++j) a[j] = prev[j];
}

}  // namespace celpkit

namespace celpkit {

// The hybrid-window analysis of lags 0..order and, unless the highest lag is
// exactly zero, the recursion of the same order, with the lags formed while
// the recursion runs. Each order's running sum is a chain of dependent
// additions that leaves most of the processor idle, and order i needs only the
// lags up to i, so lag i + kLagLead is formed in step i, beside the chain. The
// recursion therefore starts before the guard can be tested: it runs on the
// local sets, and its result is used only if the guard then lets it. Lags and
// their recursive parts are the same values, bit for bit, as those of
// hybridWindowAnalysis, and the coefficients the same as levinsonDurbin's.
void hybridWindowRecursion(const double* x, const double* w, int32_t nn, int32_t nu, int32_t order, double decay,
                           double whiteNoiseCorrection, double* ws, double* rrec, double* r, double* a, double* k,
                           int32_t& status) {
    constexpr int kLagLead = 7;
    windowHistory(x, w, nn + nu + order, ws);
    const int first = order < kLagLead ? order : kLagLead;
    hybridWindowLags<double>(ws, nn, nu, 0, first, decay, rrec, r);
    r[0] = whiteNoiseCorrection * r[0];
    auto formLag = [&](int lag) {
        double moving = 0.0, fixed = 0.0;
        for (int j = nn + 1; j <= nn + nu; ++j) moving = ws[j + lag - 1] * ws[j - 1] + moving;
        for (int j = 1; j <= nn; ++j) fixed = ws[j + lag - 1] * ws[j - 1] + fixed;
        rrec[lag] = rrec[lag] * decay + moving;
        r[lag] = rrec[lag] + fixed;
    };

    double bufferA[100], bufferB[100];
    double* prev = bufferA;
    double* next = bufferB;
    int32_t outcome = kStatusOk;
    bool running = r[0] > 0.0;
    double e = 0.0;
    if (!running) {
        outcome = kStatusNoEnergy;
    } else {
        k[0] = -(r[1] / r[0]);
        prev[0] = 1.0;
        prev[1] = k[0];
        e = r[0] + r[1] * prev[1];
        if (!(e > 0.0)) {
            running = false;
            outcome = kStatusUnstable;
        }
    }
    for (int i = 2; i <= order; ++i) {
        if (i - 1 + kLagLead <= order) formLag(i - 1 + kLagLead);
        if (!running) continue;
        double s = 0.0;
        for (int j = 0; j <= i - 1; ++j) s = r[i - j] * prev[j] + s;
        const double ki = -(s / e);
        k[i - 1] = ki;
        next[0] = 1.0;
        for (int j = 1; j <= i - 1; ++j) next[j] = prev[j] + ki * prev[i - j];
        next[i] = ki;
        e = e + ki * s;
        if (!(e > 0.0)) {
            running = false;
            outcome = kStatusUnstable;
            continue;
        }
        double* swap = prev;
        prev = next;
        next = swap;
    }
    if (r[order] == 0.0) {
        status = kStatusSkipped;
        return;
    }
    status = outcome;
    if (status == kStatusOk)
        for (int j = 0; j <= order; ++j) a[j] = prev[j];
}

}  // namespace celpkit
