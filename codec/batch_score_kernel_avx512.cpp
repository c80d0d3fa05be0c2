// The batch scoring kernel built for processors with AVX-512 (batch_score_kernel.h).
#define CELPKIT_BATCH_NAMESPACE batch_score_avx512
#define CELPKIT_BATCH_WIDTH 64
#include "batch_score_kernel.h"
