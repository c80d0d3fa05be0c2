// Levinson-Durbin recursion.
#include "codec_internal.h"

namespace celpkit {

void levinsonDurbin(const double* r, int32_t order, double* a, double* k, int32_t& status) {
    double saved[100];
    status = kStatusOk;
    for (int j = 0; j <= order; ++j) saved[j] = a[j];
    auto restore = [&] {
        for (int j = 0; j <= order; ++j) a[j] = saved[j];
    };
    if (!(r[0] > 0.0)) {
        status = kStatusNoEnergy;
        restore();
        return;
    }
    // k[i] of the recursion is stored at k[i - 1].
    k[0] = -(r[1] / r[0]);
    a[0] = 1.0;
    a[1] = k[0];
    double e = r[0] + r[1] * a[1];
    if (!(e > 0.0)) {
        status = kStatusUnstable;
        restore();
        return;
    }
    for (int i = 2; i <= order; ++i) {
        double s = 0.0;
        for (int j = 0; j <= i - 1; ++j) s = r[i - j] * a[j] + s;
        const double ki = -(s / e);
        k[i - 1] = ki;
        for (int j = 1; j <= i / 2; ++j) {
            const double aj = a[j];
            const double aij = a[i - j];
            if (j == i - j) {
                a[j] = aj + ki * aj;
            } else {
                a[j] = aj + ki * aij;
                a[i - j] = aij + ki * aj;
            }
        }
        a[i] = ki;
        e = e + ki * s;
        if (!(e > 0.0)) {
            status = kStatusUnstable;
            restore();
            return;
        }
    }
}

}  // namespace celpkit
