// The batch step kernel built for any processor (no special instructions) (batch_kernel.h).
#define CELPKIT_BATCH_NAMESPACE batch_plain
#include "batch_kernel.h"
