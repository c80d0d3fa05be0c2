// The batch scoring kernel built for any processor (no special instructions)
// (batch_score_kernel.h), of the batch decoder's plain width
// (batch_kernel_plain.cpp).
#define CELPKIT_BATCH_NAMESPACE batch_score_plain
#if defined(CELPKIT_SIMD) && CELPKIT_SIMD == 0
#define CELPKIT_BATCH_WIDTH 8
#else
#define CELPKIT_BATCH_WIDTH 16
#endif
#include "batch_score_kernel.h"
