// The batch step kernel built for any processor (no special instructions) (batch_kernel.h).
#define CELPKIT_BATCH_NAMESPACE batch_plain
// Pairs of doubles (every 64-bit processor has 16-byte vectors); one double
// at a time when the build has no vector kernels (CELPKIT_SIMD off).
#if defined(CELPKIT_SIMD) && CELPKIT_SIMD == 0
#define CELPKIT_BATCH_WIDTH 8
#else
#define CELPKIT_BATCH_WIDTH 16
#endif
#include "batch_kernel.h"
