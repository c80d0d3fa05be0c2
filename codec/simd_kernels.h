// The codec's vector kernels and the choice among their compiled forms.
//
// Three kernels have forms that work on several values per instruction: the
// window lag sums (lpc_analysis.cpp), the fast search's scoring of all
// codewords (fast_search.cpp) and the concealment's pitch correlations
// (loss_concealment.cpp). Every form performs, for every output value,
// the same IEEE operations in the same order as the plain form, so all give
// the same bits; tests/simd_kernels_test.cpp checks each against the plain
// code.
//
// Forms:
//   Plain   scalar code, on every architecture; the only form when the build
//           is configured with CELPKIT_SIMD=OFF.
//   Vector  the kernel written for vector lanes (the lag sums, the
//           concealment's correlations; the scoring's loops over the shapes
//           are vectorised by the compiler in every form but Plain of a
//           CELPKIT_SIMD=OFF build), compiled for the baseline of the target
//           (SSE2 on x86-64); x86 only.
//   Avx2    the same code compiled for AVX2; x86 only, used when the
//           processor has it.
// The form is chosen at the first call of a kernel (a function-local static,
// initialised once and thread-safe), never before main: nothing runs ahead
// of a sanitizer's runtime, as an ifunc resolver of target_clones would.
#pragma once

#include <cstdint>

#include "codec_internal.h"
#include "fast_search.h"

#if !defined(CELPKIT_SIMD)
#define CELPKIT_SIMD 1
#endif
#if CELPKIT_SIMD && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define CELPKIT_X86_KERNELS 1
#else
#define CELPKIT_X86_KERNELS 0
#endif

namespace celpkit {

enum class KernelForm { Plain, Vector, Avx2 };

// Whether this build has the form and the processor can run it.
bool kernelFormAvailable(KernelForm form);
// The form the kernels use: the widest available one.
KernelForm preferredKernelForm();
const char* kernelFormName(KernelForm form);

// Window lag sums in double (see lagSums in lpc_analysis.h), by the preferred
// form, and by a given available form.
void lagSumsDouble(const double* ws, int first, int last, int lo, int hi, double* sums);
void lagSumsDoubleForm(KernelForm form, const double* ws, int first, int last, int lo, int hi, double* sums);

// concealPitchCorrelation (loss_concealment.h) for every lag lo..hi
// (kConcealMinPitch <= lo <= hi <= kConcealMaxPitch) into c[0..hi-lo], the
// lags side by side in one pass over the window (Plain: lag by lag). By the
// preferred form, and by a given available form.
void concealPitchCorrelations(const double* x, int32_t lo, int32_t hi, double* c);
void concealPitchCorrelationsForm(KernelForm form, const double* x, int32_t lo, int32_t hi, double* c);

// levinsonDurbin (codec_internal.h), the same coefficients, reflection
// coefficients and status, with each order's coefficient update and the
// products of the next order's sum formed several at a time
// (levinson_beside.h); orders up to kSynthesisOrder. By the preferred form,
// and by a given available form (Plain: levinsonDurbin itself).
void levinsonDurbinVectors(const double* r, int32_t order, double* a, double* k, int32_t& status);
void levinsonDurbinVectorsForm(KernelForm form, const double* r, int32_t order, double* a, double* k,
                               int32_t& status);

// The fast scores of all 1024 codewords (fast_search.cpp).
inline constexpr int kSearchShapes = kShapeCount;
inline constexpr int kSearchGains = kGainCount;
using fast_search::FastScores;

// h: impulse response, tv: target, gain: excitation gain; the cache holds the
// filtered shapes for h and is refreshed when h changes.
// With `side`, a piece of it after shapes 32, 64 and 96 (SearchSide).
void scoreAllCodewords(const double* h, const double* tv, double gain, FastSearchCache& cache, FastScores& out,
                       const fast_search::SearchSide* side = nullptr);
void scoreAllCodewordsForm(KernelForm form, const double* h, const double* tv, double gain, FastSearchCache& cache,
                           FastScores& out, const fast_search::SearchSide* side = nullptr);

// The shapes stored position by position, and the largest magnitude of each
// position over all shapes.
using fast_search::ShapeTable;
using fast_search::shapeTable;

}  // namespace celpkit
