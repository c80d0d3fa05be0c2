// Fast codeword search (placeholder: the exhaustive search).
#include "codec_internal.h"

namespace celpkit {

void encodeVectorFast(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                      Codeword& codeword) {
    encodeVector(state, vectorCounter, input, codeword);
}

}  // namespace celpkit
