// The postfilter's analysis steps, run by postfilterVector on their schedule.
#pragma once

#include "codec.h"
#include "simd_kernels.h"

namespace celpkit {

void postfilterReset(PostfilterState& pf);
void postfilterShortTermAnalysis(PostfilterState& pf);
void postfilterResidual(PostfilterState& pf, const double u[kVectorSize]);
void postfilterPitchAnalysis(PostfilterState& pf);
void postfilterCoefficientUpdate(PostfilterState& pf);

// The same steps on the two long histories (x[-105..4], the postfilter's
// input for its own analysis, and y[-239..5], the speech for the pitch
// stage) kept wherever the caller keeps them: x and y point at their
// origins. postfilterAddInput puts the new vector into x[0..4] and
// y[1..5]; moving the histories on by a vector is the caller's.
void postfilterShortTermAnalysis(PostfilterState& pf, const double* x);
void postfilterAddInput(double* x, double* y, const double u[kVectorSize]);
void postfilterPitchAnalysis(PostfilterState& pf, const double* y);

// The short-term analysis of a vector of phase 0 (postfilterShortTermAnalysis
// on its history x) formed ahead, without touching the record: prepare()
// forms the window's sums (from the record's recursive part, which only this
// analysis changes), step() one order of the recursion, finish() the rest;
// commit() then leaves the record as postfilterShortTermAnalysis would have.
// The record must not change between prepare() and commit() but by the
// steps that do not read what this analysis reads or writes.
class ShortTermAhead {
public:
    void prepare(const PostfilterState& pf, const double* x);
    void step();
    void finish();
    void commit(PostfilterState& pf) const;
    bool ready = false;

private:
    double rrec_[kSynthesisOrder + 1];
    double corr_[kSynthesisOrder + 1];
    double lpc_[kPostfilterOrder + 1];
    double reflection_[kPostfilterOrder];
    double bufferA_[kPostfilterOrder + 1];
    double bufferB_[kPostfilterOrder + 1];
    double* prev_ = bufferA_;
    double* next_ = bufferB_;
    double e_ = 0.0;
    double s_ = 0.0;
    int32_t i_ = 0;
    int32_t status_ = 0;
    bool skipped_ = false;
};

// postfilterPitchAnalysis with `ahead`'s recursion run beside the decimation
// filter's chain, two samples an order, and finished before the searches.
void postfilterPitchAnalysis(PostfilterState& pf, const double* y, ShortTermAhead* ahead);
// postfilterResidual with the inverse filter's memory as a history of its
// inputs at m (m[-1] the newest, m[-10] the oldest, in place of
// inverseMemory); it puts the vector's inputs into m[0..4].
void postfilterResidual(PostfilterState& pf, const double u[kVectorSize], double* m);

// The pitch searches' correlations: c[k - lo] = sum over i = 1..n,
// ascending, of x[i - k] * x[i], for the lags k = lo..hi (at most 31), by
// the given form (simd_kernels.h; Avx2 sums four lags to a vector, the
// others two): every form gives the same bits.
void pitchLagCorrelations(KernelForm form, const double* x, int n, int lo, int hi, double* c);

// The short-term analysis's lag sums over the window positions first..last
// (see lagSums, lpc_analysis.h): lags 0..11 in sums[0..11] and lag 50 in
// sums[12], four lags to a vector in one pass, by the given form.
void postfilterLagSums(KernelForm form, const double* ws, int first, int last, double sums[13]);

// The fine pitch search's sums for its 4 to 7 lags lo..hi (kPitchMin <= lo,
// hi <= kPitchMax): c[k - lo] the correlation of the residual r[1..100] at
// lag k (as pitchLagCorrelations), ey[k - lo] and cy[k - lo] the sums over
// n = -99..0, ascending, of y[n - k] y[n - k] and y[n - k] y[n]; by the
// given form, every form the same bits.
void fineSearchSums(KernelForm form, const double* r, const double* y, int lo, int hi, double* c, double* ey,
                    double* cy);

// The most vectors one postfilterRun call takes.
inline constexpr int32_t kPostfilterRunVectors = 128;

// postfilterVector on `count` (1..kPostfilterRunVectors) vectors in place,
// vectors[0..5 count - 1], counters vectorCounter, vectorCounter + 1, ...:
// the same samples and the same record. The long histories slide through
// local buffers instead of being moved at every vector, and are stored back
// once at the end.
void postfilterRun(PostfilterState& pf, int32_t vectorCounter, double* vectors, int32_t count);

}  // namespace celpkit
