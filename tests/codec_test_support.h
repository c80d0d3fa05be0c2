// Small helpers shared by the codec tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec.h"

namespace testsupport {

// The state of a stream right after codecInit.
inline celpkit::CodecState freshState() {
    celpkit::CodecState state;
    int32_t counter = 1;
    celpkit::codecInit(state, counter);
    return state;
}

// Bit-for-bit equality of two codec states.
inline bool sameState(const celpkit::CodecState& a, const celpkit::CodecState& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace testsupport
