// Two Levinson-Durbin recursions side by side, one per lane of a two-double
// vector: each lane does exactly the operations of levinsonDurbin
// (lpc_analysis.cpp) in its order. A lane whose recursion fails goes on with
// values that are never stored, so the other lane is not held up; its status
// is the one levinsonDurbin returns and its coefficients are left as they
// were.
#include "levinson_pair.h"

#include "codec_internal.h"

namespace celpkit {

namespace {

typedef double Pair __attribute__((vector_size(16)));

Pair pair(double x, double y) { return Pair{x, y}; }

}  // namespace

void levinsonPair(const double* r0, const double* r1, int32_t order, double* a0, double* a1, int32_t& status0,
                  int32_t& status1) {
    status0 = kStatusOk;
    status1 = kStatusOk;
    if (!(r0[0] > 0.0)) status0 = kStatusNoEnergy;
    if (!(r1[0] > 0.0)) status1 = kStatusNoEnergy;
    if (status0 != kStatusOk && status1 != kStatusOk) return;
    Pair r[100];
    r[0] = pair(r0[0], r1[0]);
    r[1] = pair(r0[1], r1[1]);
    for (int j = 2; j <= order; ++j) r[j] = pair(r0[j], r1[j]);
    Pair bufferA[100], bufferB[100];
    Pair* prev = bufferA;
    Pair* next = bufferB;
    const Pair one = pair(1.0, 1.0);
    const Pair zero = pair(0.0, 0.0);
    const Pair k1 = -(r[1] / r[0]);
    prev[0] = one;
    prev[1] = k1;
    Pair e = r[0] + r[1] * prev[1];
    const auto check = [&e, &status0, &status1]() {
        if (status0 == kStatusOk && !(e[0] > 0.0)) status0 = kStatusUnstable;
        if (status1 == kStatusOk && !(e[1] > 0.0)) status1 = kStatusUnstable;
        return status0 == kStatusOk || status1 == kStatusOk;
    };
    if (!check()) return;
    Pair s = zero;
    if (order >= 2)
        for (int j = 0; j <= 1; ++j) s = r[2 - j] * prev[j] + s;
    for (int i = 2; i <= order; ++i) {
        const Pair ki = -(s / e);
        e = e + ki * s;
        if (!check()) return;
        next[0] = one;
        if (i < order) {
            Pair t = r[i + 1] * next[0] + zero;
            for (int j = 1; j <= i - 1; ++j) {
                next[j] = prev[j] + ki * prev[i - j];
                t = r[i + 1 - j] * next[j] + t;
            }
            next[i] = ki;
            s = r[1] * next[i] + t;
        } else {
            for (int j = 1; j <= i - 1; ++j) next[j] = prev[j] + ki * prev[i - j];
            next[i] = ki;
        }
        Pair* swap = prev;
        prev = next;
        next = swap;
    }
    if (status0 == kStatusOk)
        for (int j = 0; j <= order; ++j) a0[j] = prev[j][0];
    if (status1 == kStatusOk)
        for (int j = 0; j <= order; ++j) a1[j] = prev[j][1];
}

}  // namespace celpkit
