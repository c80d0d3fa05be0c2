// Two Levinson-Durbin recursions side by side, one per lane of a two-double
// vector: each lane does exactly the operations of levinsonDurbin
// (lpc_analysis.cpp) in its order. A lane whose recursion fails goes on with
// values that are never stored, so the other lane is not held up; its status
// is the one levinsonDurbin returns and its coefficients are left as they
// were. The orders are run by LevinsonPairSteps (levinson_pair.h), which the
// cycle scorer runs one order at a time beside other work.
#include "levinson_pair.h"

namespace celpkit {

void levinsonPair(const double* r0, const double* r1, int32_t order, double* a0, double* a1, int32_t& status0,
                  int32_t& status1) {
    LevinsonPairSteps steps;
    steps.start(r0, r1, order);
    steps.finish();
    steps.store(a0, a1, status0, status1);
}

}  // namespace celpkit
