// The batch step kernel built for processors with AVX512 (batch_kernel.h).
#define CELPKIT_BATCH_NAMESPACE batch_avx512
#define CELPKIT_BATCH_WIDTH 64
#include "batch_kernel.h"
