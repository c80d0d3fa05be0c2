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

// The two recursions one order at a time, so that each order can run beside
// other work: start() forms the first order, step() each later one, store()
// the coefficients and statuses as levinsonDurbin leaves them, lane by lane.
class LevinsonPairSteps {
public:
    static constexpr int32_t kMaxOrder = kSynthesisOrder;

    void start(const double* r0, const double* r1, int32_t order) {
        order_ = order;
        status0_ = kStatusOk;
        status1_ = kStatusOk;
        if (!(r0[0] > 0.0)) status0_ = kStatusNoEnergy;
        if (!(r1[0] > 0.0)) status1_ = kStatusNoEnergy;
        i_ = order + 1;
        if (!running()) return;
        r_[0] = Pair{r0[0], r1[0]};
        r_[1] = Pair{r0[1], r1[1]};
        for (int j = 2; j <= order; ++j) r_[j] = Pair{r0[j], r1[j]};
        prev_ = bufferA_;
        next_ = bufferB_;
        const Pair k1 = -(r_[1] / r_[0]);
        prev_[0] = Pair{1.0, 1.0};
        prev_[1] = k1;
        e_ = r_[0] + r_[1] * prev_[1];
        if (!check()) return;
        s_ = Pair{0.0, 0.0};
        if (order >= 2)
            for (int j = 0; j <= 1; ++j) s_ = r_[2 - j] * prev_[j] + s_;
        i_ = 2;
    }
    bool done() const { return i_ > order_; }
    void step() {
        const int i = i_++;
        const Pair ki = -(s_ / e_);
        e_ = e_ + ki * s_;
        if (!check()) {
            i_ = order_ + 1;
            return;
        }
        next_[0] = Pair{1.0, 1.0};
        if (i < order_) {
            Pair t = r_[i + 1] * next_[0] + Pair{0.0, 0.0};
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
        Pair* swap = prev_;
        prev_ = next_;
        next_ = swap;
    }
    void finish() {
        while (!done()) step();
    }
    // After done(): a0 and a1 written where their recursion succeeded.
    void store(double* a0, double* a1, int32_t& status0, int32_t& status1) const {
        status0 = status0_;
        status1 = status1_;
        if (status0_ == kStatusOk)
            for (int j = 0; j <= order_; ++j) a0[j] = prev_[j][0];
        if (status1_ == kStatusOk)
            for (int j = 0; j <= order_; ++j) a1[j] = prev_[j][1];
    }

private:
    typedef double Pair __attribute__((vector_size(16)));
    bool running() const { return status0_ == kStatusOk || status1_ == kStatusOk; }
    bool check() {
        if (status0_ == kStatusOk && !(e_[0] > 0.0)) status0_ = kStatusUnstable;
        if (status1_ == kStatusOk && !(e_[1] > 0.0)) status1_ = kStatusUnstable;
        return running();
    }
    Pair r_[kMaxOrder + 1];
    Pair bufferA_[kMaxOrder + 1];
    Pair bufferB_[kMaxOrder + 1];
    Pair* prev_ = bufferA_;
    Pair* next_ = bufferB_;
    Pair e_;
    Pair s_;
    int32_t order_ = 0;
    int32_t i_ = 1;
    int32_t status0_ = kStatusOk;
    int32_t status1_ = kStatusOk;
};
// The same for four recursions (r[l] into a[l] with status[l]), in the four
// lanes of one vector.
void levinsonQuad(const double* const r[4], int32_t order, double* const a[4], int32_t status[4]);

}  // namespace celpkit
