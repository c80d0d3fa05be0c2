// The batch step kernel built for any processor (no special instructions) (batch_kernel.h).
#define CELPKIT_BATCH_NAMESPACE batch_plain
#define CELPKIT_BATCH_WIDTH 16
#include "batch_kernel.h"
