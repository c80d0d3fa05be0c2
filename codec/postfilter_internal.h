// The postfilter's analysis steps, run by postfilterVector on their schedule.
#pragma once

#include "codec.h"

namespace celpkit {

void postfilterReset(PostfilterState& pf);
void postfilterShortTermAnalysis(PostfilterState& pf);
void postfilterAddInput(PostfilterState& pf, const double u[kVectorSize]);
void postfilterResidual(PostfilterState& pf, const double u[kVectorSize]);
void postfilterPitchAnalysis(PostfilterState& pf);
void postfilterCoefficientUpdate(PostfilterState& pf);

}  // namespace celpkit
