// The batch step kernel built for processors with AVX2 (batch_kernel.h).
#define CELPKIT_BATCH_NAMESPACE batch_avx2
#define CELPKIT_BATCH_WIDTH 32
#include "batch_kernel.h"
