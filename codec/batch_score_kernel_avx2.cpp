// The batch scoring kernel built for processors with AVX2 (batch_score_kernel.h).
#define CELPKIT_BATCH_NAMESPACE batch_score_avx2
#define CELPKIT_BATCH_WIDTH 32
#include "batch_score_kernel.h"
