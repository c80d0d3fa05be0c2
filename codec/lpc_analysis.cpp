// Levinson-Durbin recursion.
#include "codec_internal.h"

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
