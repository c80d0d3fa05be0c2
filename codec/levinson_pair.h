// Two or four Levinson-Durbin recursions of the same order side by side.
#pragma once

#include <cstdint>

namespace celpkit {

// levinsonDurbin (codec_internal.h) on r0 into a0 and on r1 into a1, each
// exactly as a call of its own (the same values, the same status, a left as
// it was on failure), run in the two lanes of one vector so that the two
// chains of dependent operations overlap. The reflection coefficients are
// not kept.
void levinsonPair(const double* r0, const double* r1, int32_t order, double* a0, double* a1, int32_t& status0,
                  int32_t& status1);

// The same for four recursions (r[l] into a[l] with status[l]), in the four
// lanes of one vector.
void levinsonQuad(const double* const r[4], int32_t order, double* const a[4], int32_t status[4]);

}  // namespace celpkit
