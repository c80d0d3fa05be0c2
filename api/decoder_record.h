// The decoder record of the C interface (celpkit_decoder), shared by the
// files of api/ that work on decoders.
#pragma once

#include <cstdint>

#include "streams.h"

// "CPKD": written by celpkit_decoder_init, so that storage that was never
// set up is refused.
inline constexpr uint32_t kCelpkitDecoderTag = 0x43504b44u;

struct celpkit_decoder {
    uint32_t tag;
    uint64_t vectors;
    celpkit::DecoderStream decoder;
};
