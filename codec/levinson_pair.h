// Two or four Levinson-Durbin recursions of the same order side by side.
#pragma once

#include <cstdint>

#include "codec_internal.h"

namespace celpkit {

// levinsonDurbin (codec_internal.h) on r0 into a0 and on r1 into a1, each
// exactly as a call of its own (the same values, the same status, a left as
// it was on failure), run in the two lanes of one vector so that the two
// chains of dependent operations overlap; orders up to
// LevinsonPairSteps::kMaxOrder. The reflection coefficients are not kept.
void levinsonPair(const double* r0, const double* r1, int32_t order, double* a0, double* a1, int32_t& status0,
                  int32_t& status1);

// N recursions one order at a time, in the N lanes of one vector, so that
// each order can run beside other work: start() forms the first order,
// step() each later one, store() the coefficients and statuses as
// levinsonDurbin leaves them, lane by lane. Every lane does exactly the
// operations of levinsonDurbin in its order; a lane whose recursion fails goes
// on with values that are never stored, so the others are not held up. (The
// steps are always inlined, so that a caller compiled for wider vectors runs
// them with its own instructions.)
// (Every step is inlined where used: no vector of the lanes crosses a call,
// so the calling convention of wide vectors does not apply.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <int N>
struct LevinsonLaneVector {
    typedef double type __attribute__((vector_size(N * sizeof(double))));
};

template <int N>
class LevinsonLaneSteps {
    typedef typename LevinsonLaneVector<N>::type Lanes;

public:
    static constexpr int32_t kMaxOrder = kSynthesisOrder;

    __attribute__((always_inline)) inline void start(const double* const r[N], int32_t order) {
        order_ = order;
        for (int l = 0; l < N; ++l) status_[l] = r[l][0] > 0.0 ? kStatusOk : kStatusNoEnergy;
        i_ = order + 1;
        if (!running()) return;
        for (int j = 0; j <= order; ++j)
            for (int l = 0; l < N; ++l) r_[j][l] = r[l][j];
        prev_ = bufferA_;
        next_ = bufferB_;
        const Lanes k1 = -(r_[1] / r_[0]);
        prev_[0] = splat(1.0);
        prev_[1] = k1;
        e_ = r_[0] + r_[1] * prev_[1];
        if (!check()) return;
        s_ = splat(0.0);
        if (order >= 2)
            for (int j = 0; j <= 1; ++j) s_ = r_[2 - j] * prev_[j] + s_;
        i_ = 2;
    }
    __attribute__((always_inline)) inline bool done() const { return i_ > order_; }
    __attribute__((always_inline)) inline void step() {
        const int i = i_++;
        const Lanes ki = -(s_ / e_);
        e_ = e_ + ki * s_;
        if (!check()) {
            i_ = order_ + 1;
            return;
        }
        next_[0] = splat(1.0);
        if (i < order_) {
            Lanes t = r_[i + 1] * next_[0] + splat(0.0);
            for (int j = 1; j <= i - 1; ++j) {
                next_[j] = prev_[j] + ki * prev_[i - j];
                t = r_[i + 1 - j] * next_[j] + t;
            }
            next_[i] = ki;
            s_ = r_[1] * next_[i] + t;
        } else {
            for (int j = 1; j <= i - 1; ++j) next_[j] = prev_[j] + ki * prev_[i - j];
            next_[i] = ki;
        }
        Lanes* swap = prev_;
        prev_ = next_;
        next_ = swap;
    }
    __attribute__((always_inline)) inline void finish() {
        while (!done()) step();
    }
    // After done(): a[l] written where lane l's recursion succeeded.
    __attribute__((always_inline)) inline void store(double* const a[N], int32_t status[N]) const {
        for (int l = 0; l < N; ++l) {
            status[l] = status_[l];
            if (status_[l] == kStatusOk)
                for (int j = 0; j <= order_; ++j) a[l][j] = prev_[j][l];
        }
    }

private:
    __attribute__((always_inline)) static inline Lanes splat(double x) {
        Lanes v;
        for (int l = 0; l < N; ++l) v[l] = x;
        return v;
    }
    __attribute__((always_inline)) inline bool running() const {
        bool any = false;
        for (int l = 0; l < N; ++l) any = any || status_[l] == kStatusOk;
        return any;
    }
    __attribute__((always_inline)) inline bool check() {
        for (int l = 0; l < N; ++l)
            if (status_[l] == kStatusOk && !(e_[l] > 0.0)) status_[l] = kStatusUnstable;
        return running();
    }
    Lanes r_[kMaxOrder + 1];
    Lanes bufferA_[kMaxOrder + 1];
    Lanes bufferB_[kMaxOrder + 1];
    Lanes* prev_ = bufferA_;
    Lanes* next_ = bufferB_;
    Lanes e_;
    Lanes s_;
    int32_t order_ = 0;
    int32_t i_ = 1;
    int32_t status_[N];
};

#pragma GCC diagnostic pop

// Two of them, with the records of each named.
class LevinsonPairSteps : public LevinsonLaneSteps<2> {
public:
    __attribute__((always_inline)) inline void start(const double* r0, const double* r1, int32_t order) {
        const double* const r[2] = {r0, r1};
        LevinsonLaneSteps<2>::start(r, order);
    }
    __attribute__((always_inline)) inline void store(double* a0, double* a1, int32_t& status0,
                                                     int32_t& status1) const {
        double* const a[2] = {a0, a1};
        int32_t status[2];
        LevinsonLaneSteps<2>::store(a, status);
        status0 = status[0];
        status1 = status[1];
    }
};

// The same for four recursions (r[l] into a[l] with status[l]), in the four
// lanes of one vector.
void levinsonQuad(const double* const r[4], int32_t order, double* const a[4], int32_t status[4]);

}  // namespace celpkit
