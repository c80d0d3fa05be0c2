// Codeword comparison: how many pairs of values were compared, how many
// differ and where the first difference lies (cwcompare and the library's
// comparison record). 64-bit counts: files of billions of codewords count true.
#pragma once

#include <cstdint>

namespace celpkit {

struct CodewordCounts {
    int64_t compared = 0;
    int64_t different = 0;
    int64_t firstDifference = 0;  // position from 1; 0 while none
};

inline void compareCodewordPair(CodewordCounts& c, int32_t reference, int32_t test) {
    ++c.compared;
    if (reference != test) {
        ++c.different;
        if (c.firstDifference == 0) c.firstDifference = c.compared;
    }
}

}  // namespace celpkit
