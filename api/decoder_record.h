// The decoder record of the C interface, shared by the files of api/ that
// implement the decoder's sections (c_api.cpp, c_api_loss.cpp).
#pragma once

#include <cstdint>

#include "celpkit/celpkit.h"
#include "streams.h"

namespace celpkit {
// Written by celpkit_decoder_init, so that storage never set up is refused.
inline constexpr uint32_t kDecoderTag = 0x43504b44u;  // "CPKD"
}  // namespace celpkit

struct celpkit_decoder {
    uint32_t tag;
    uint64_t vectors;
    celpkit::DecoderStream decoder;
};
