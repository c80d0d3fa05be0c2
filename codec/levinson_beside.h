// The Levinson-Durbin recursion of levinsonDurbin (lpc_analysis.cpp) with
// independent work running beside it, for the cycle decoder and the cycle
// scorer: the products of a synthesis, one beside each term of the
// recursion's sums while the synthesis lasts, and a step of the caller's own
// before the sums of each order and after each order. The recursion's values
// are formed by exactly the operations, in exactly the order, of
// levinsonDurbin, and the synthesis's by those of the plain synthesis; only
// the instructions of independent chains are mixed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "codec_internal.h"
#include "lpc_analysis.h"


namespace celpkit {

// The order-50 synthesis of `count` samples run one product at a time, so
// that its products can go beside other work; each vector is limited after
// its five samples (when limitOutput is 1) as the vector step limits it.
// Where `trial` is given, each sample's value before limiting is stored
// there too, and where `limited` is, whether limiting changed each vector.
struct SynthesisTaps {
    const double* a;
    const double* e;
    double* y;
    int32_t count;
    int32_t limitOutput;
    double outputMin;
    double outputMax;
    double* trial = nullptr;
    bool* limited = nullptr;
    int32_t k = 0;
    int32_t i = 1;
    double v = 0.0;

    void start() {
        if (count > 0) v = e[0];
    }
    bool done() const { return k >= count; }
    // Samples whose limited value is final.
    int32_t ready() const { return k - k % kVectorSize; }
    __attribute__((always_inline)) inline void tap() {
        v = v - a[i] * y[k - i];
        if (++i > kSynthesisOrder) endSample();
    }
    void endSample() {
        y[k] = v;
        if (trial != nullptr) trial[k] = v;
        ++k;
        i = 1;
        if (k % kVectorSize == 0 && limitOutput == 1) {
            double* vec = y + (k - kVectorSize);
            bool changed = false;
            for (int n = 0; n < kVectorSize; ++n) {
                changed = changed || vec[n] < outputMin || vec[n] > outputMax;
                if (vec[n] < outputMin) vec[n] = outputMin;
                if (vec[n] > outputMax) vec[n] = outputMax;
            }
            if (limited != nullptr) limited[k / kVectorSize - 1] = changed;
        }
        if (k < count) v = e[k];
    }
    void finish() {
        while (!done()) tap();
    }
};

// Nothing beside the recursion.
struct NoSynthesis {
    const double* a = nullptr;
    const double* y = nullptr;
    int32_t k = 0;
    int32_t i = 1;
    double v = 0.0;
    bool done() const { return true; }
    void endSample() {}
    void finish() {}
};

// W doubles side by side (2 or 4), for the coefficient update and the
// products of the sums: the lanes of a vector are separate IEEE operations,
// so each value is the one the scalar expression gives.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <int W>
struct BesideLanes {
    typedef double type __attribute__((vector_size(W * sizeof(double))));
    typedef double at __attribute__((vector_size(W * sizeof(double)), aligned(8), may_alias));
};
template <int W>
__attribute__((always_inline)) inline typename BesideLanes<W>::type besideLoad(const double* p) {
    return *reinterpret_cast<const typename BesideLanes<W>::at*>(p);
}
template <int W>
__attribute__((always_inline)) inline void besideStore(double* p, typename BesideLanes<W>::type v) {
    *reinterpret_cast<typename BesideLanes<W>::at*>(p) = v;
}
// p[W - 1], ..., p[0].
template <int W>
__attribute__((always_inline)) inline typename BesideLanes<W>::type besideLoadReversed(const double* p) {
    const typename BesideLanes<W>::type v = besideLoad<W>(p);
    if constexpr (W == 4)
        return __builtin_shufflevector(v, v, 3, 2, 1, 0);
    else
        return __builtin_shufflevector(v, v, 1, 0);
}

// `side` is a synthesis run product by product (SynthesisTaps): its coefficients a, output y,
// the sample k it is forming, the tap i (1..kSynthesisOrder) and the value v
// so far; done(), endSample() (stores y[k] and goes on to the next sample)
// and finish() (runs the rest). `beforeSums(i)` runs once an order i's
// reflection coefficient and error are formed, `afterOrder(i)` once its
// coefficients are. The side's taps are all done when it returns, whatever
// the status.
//
// Each order's coefficients are formed W at a time (a[j] + k a[i - j], the
// partners read backwards as one reversed load), and with them the
// products of the next order's sum; the sum itself is then the chain of
// additions of those products in ascending j, with the synthesis's taps
// beside it.
template <int W, typename Side, typename BeforeSums, typename AfterOrder>
__attribute__((always_inline)) inline void levinsonBeside(const double* r, int32_t order, double* a, double* k,
                                                          int32_t& status, Side& side, BeforeSums&& beforeSums,
                                                          AfterOrder&& afterOrder) {
    status = kStatusOk;
    if (!(r[0] > 0.0)) {
        status = kStatusNoEnergy;
        side.finish();
        return;
    }
    // The coefficients with room below index 0 and above the order for the
    // lanes of a last group of W that lie outside the order (their values
    // are formed and never used); r reversed, so that the factors of a
    // group of products lie ascending: rr[x] = r[kTop - x]. The groups of
    // coefficients and products (from index 1, W at a time) lie on
    // boundaries of W doubles, as the vector registers do: decoding and
    // rating ran 3 to 4.5 % faster so than with the buffers at any offset
    // (fewer of the recursion's loads then cross a cache line).
    constexpr int kBelow = W - 1;
    constexpr int kTop = kSynthesisOrder + 1;
    alignas(W * 8) double bufferA[kBelow + kSynthesisOrder + 2 * W] = {};
    alignas(W * 8) double bufferB[kBelow + kSynthesisOrder + 2 * W] = {};
    alignas(W * 8) double productsBuffer[kSynthesisOrder + 3 * W];
    double* products = productsBuffer + (W - 1);
    double rr[kTop + 4] = {};
    for (int x = kTop - order; x <= kTop; ++x) rr[x] = r[kTop - x];
    double* prev = bufferA + kBelow;
    double* next = bufferB + kBelow;
    k[0] = -(r[1] / r[0]);
    prev[0] = 1.0;
    prev[1] = k[0];
    double e = r[0] + r[1] * prev[1];
    if (!(e > 0.0)) {
        status = kStatusUnstable;
        side.finish();
        return;
    }
    double s = 0.0;
    if (order >= 2)
        for (int j = 0; j <= 1; ++j) s = r[2 - j] * prev[j] + s;
    for (int i = 2; i <= order; ++i) {
        const double ki = -(s / e);
        k[i - 1] = ki;
        e = e + ki * s;
        if (!(e > 0.0)) {
            status = kStatusUnstable;
            side.finish();
            return;
        }
        beforeSums(i);
        next[0] = 1.0;
        typedef typename BesideLanes<W>::type Lanes;
        Lanes kq;
        for (int l = 0; l < W; ++l) kq[l] = ki;
        if (i < order) {
            // next[j] for j = 1..i-1 and products[j] = r[i + 1 - j] next[j],
            // W j at a time; the first W products stay in registers.
            Lanes firstProducts = {};
            for (int j = 1; j <= i - 1; j += W) {
                const Lanes nj = besideLoad<W>(prev + j) + kq * besideLoadReversed<W>(prev + i - j - (W - 1));
                besideStore<W>(next + j, nj);
                const Lanes pj = besideLoad<W>(rr + kTop - i - 1 + j) * nj;
                if (j == 1)
                    firstProducts = pj;
                else
                    besideStore<W>(products + j, pj);
            }
            // The reflection coefficient stored before the sum's chain
            // rather than after it: the next order's update reads it.
            next[i] = ki;
            double t = r[i + 1] * next[0] + 0.0;
            const int firstEnd = std::min(i - 1, W);
            int j = 1;
            for (; j <= firstEnd; ++j) t = firstProducts[j - 1] + t;
            // Stretches without a sample's end: one product of the
            // synthesis beside each term of the sum.
            while (j <= i - 1 && !side.done()) {
                const int n = std::min(i - j, kSynthesisOrder + 1 - side.i);
                const double* ap = side.a + side.i;
                const double* yp = side.y + side.k - side.i;
                double v = side.v;
#pragma GCC unroll 4
                for (int q = 0; q < n; ++q, ++j) {
                    t = products[j] + t;
                    v = v - ap[q] * yp[-q];
                }
                side.v = v;
                side.i += n;
                if (side.i > kSynthesisOrder) side.endSample();
            }
#pragma GCC unroll 4
            for (; j <= i - 1; ++j) t = products[j] + t;
            s = r[1] * ki + t;
        } else {
            for (int j = 1; j <= i - 1; j += W)
                besideStore<W>(next + j, besideLoad<W>(prev + j) + kq * besideLoadReversed<W>(prev + i - j - (W - 1)));
            next[i] = ki;
        }
        double* swap = prev;
        prev = next;
        next = swap;
        afterOrder(i);
    }
    side.finish();
    for (int j = 0; j <= order; ++j) a[j] = prev[j];
}
// levinsonDurbin one order at a time, so that its orders can be spread over
// other work: start() forms the first order, each step() one more (the same
// vector pass and the same chain of additions as levinsonBeside without a
// side), store() the coefficients once done() with status() kStatusOk; k
// receives the reflection coefficients as levinsonDurbin writes them.
template <int W>
class LevinsonSteps {
    typedef typename BesideLanes<W>::type Lanes;
    // As in levinsonBeside: the groups from index 1 on boundaries of W.
    static constexpr int kBelow = W - 1;
    static constexpr int kTop = kSynthesisOrder + 1;

public:
    // r[0..order], order 1..kSynthesisOrder; r and k stay the caller's.
    __attribute__((always_inline)) inline void start(const double* r, int32_t order, double* k) {
        r_ = r;
        k_ = k;
        order_ = order;
        i_ = 2;
        status_ = kStatusOk;
        if (!(r[0] > 0.0)) {
            status_ = kStatusNoEnergy;
            return;
        }
        std::fill(std::begin(bufferA_), std::end(bufferA_), 0.0);
        std::fill(std::begin(bufferB_), std::end(bufferB_), 0.0);
        std::fill(std::begin(rr_), std::end(rr_), 0.0);
        for (int x = kTop - order; x <= kTop; ++x) rr_[x] = r[kTop - x];
        prev_ = bufferA_ + kBelow;
        next_ = bufferB_ + kBelow;
        k[0] = -(r[1] / r[0]);
        prev_[0] = 1.0;
        prev_[1] = k[0];
        e_ = r[0] + r[1] * prev_[1];
        if (!(e_ > 0.0)) {
            status_ = kStatusUnstable;
            return;
        }
        s_ = 0.0;
        if (order >= 2)
            for (int j = 0; j <= 1; ++j) s_ = r[2 - j] * prev_[j] + s_;
    }
    __attribute__((always_inline)) inline bool done() const { return status_ != kStatusOk || i_ > order_; }
    __attribute__((always_inline)) inline int32_t status() const { return status_; }

    __attribute__((always_inline)) inline void step() {
        const int i = i_++;
        const int32_t order = order_;
        const double* r = r_;
        double* prev = prev_;
        double* next = next_;
        const double s = s_;
        const double ki = -(s / e_);
        const double e = e_ + ki * s;
        e_ = e;
        k_[i - 1] = ki;
        if (!(e > 0.0)) {
            status_ = kStatusUnstable;
            return;
        }
        next[0] = 1.0;
        Lanes kq;
        for (int l = 0; l < W; ++l) kq[l] = ki;
        if (i < order) {
            double t = r[i + 1] * next[0] + 0.0;
            for (int j = 1; j <= i - 1; j += W) {
                const Lanes nj = besideLoad<W>(prev + j) + kq * besideLoadReversed<W>(prev + i - j - (W - 1));
                besideStore<W>(next + j, nj);
                const Lanes pj = besideLoad<W>(rr_ + kTop - i - 1 + j) * nj;
                if (j + W <= i) {
#pragma GCC unroll 4
                    for (int l = 0; l < W; ++l) t = pj[l] + t;
                } else {
                    for (int l = 0; l < i - j; ++l) t = pj[l] + t;
                }
            }
            next[i] = ki;
            s_ = r[1] * ki + t;
        } else {
            for (int j = 1; j <= i - 1; j += W)
                besideStore<W>(next + j, besideLoad<W>(prev + j) + kq * besideLoadReversed<W>(prev + i - j - (W - 1)));
            next[i] = ki;
        }
        prev_ = next;
        next_ = prev;
    }
    __attribute__((always_inline)) inline void store(double* a) const {
        for (int j = 0; j <= order_; ++j) a[j] = prev_[j];
    }

private:
    alignas(W * 8) double bufferA_[kBelow + kSynthesisOrder + 2 * W];
    alignas(W * 8) double bufferB_[kBelow + kSynthesisOrder + 2 * W];
    double rr_[kTop + 4];
    double* prev_ = bufferA_ + kBelow;
    double* next_ = bufferB_ + kBelow;
    const double* r_ = nullptr;
    double* k_ = nullptr;
    double e_ = 0.0;
    double s_ = 0.0;
    int32_t order_ = 0;
    int32_t i_ = 2;
    int32_t status_ = kStatusOk;
};

#pragma GCC diagnostic pop

}  // namespace celpkit
