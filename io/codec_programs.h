// The loops of the codec programs (cwdecode, cwencode, wsnrmeter) over block
// files that are already open: each does exactly what its program does
// between the dialogue and the closing of the files. The programs
// (codec_programs.cpp), the tests and the fuzz harnesses call them.
#pragma once

#include "blockfile.h"
#include "streams.h"

namespace celpkit {

enum class StreamEnd { EndOfInput, IllegalCodeword };

// cwdecode: decodes the codewords of `input` into `output` until the input
// has no whole block left or an illegal codeword comes (it and the samples
// after it are not written). The files stay open.
StreamEnd decodeStream(BlockFile& input, BlockFile& output, DecoderStream& decoder);

// cwencode: codes every vector of `signal` whose five samples are all
// delivered into `codewords`. With showProgress, the seconds coded so far go
// to standard error now and then (for a person watching a terminal).
void encodeStream(BlockFile& signal, BlockFile& codewords, EncoderStream& encoder, bool showProgress);

// wsnrmeter: scores the vectors of `signal` against the codewords of
// `codewords`, in step, until either file ends (the vector in hand is then
// not scored) or an illegal codeword comes.
StreamEnd rateStreams(BlockFile& signal, BlockFile& codewords, ScorerStream& scorer);

}  // namespace celpkit
