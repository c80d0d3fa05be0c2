// celpkit embedding API: a decoder, an encoder and a scorer for programs that
// code speech themselves instead of calling the console programs.
//
// Each object is a plain record that holds all the state of one stream: the
// codec state, the postfilter state and the vector counter. Nothing is shared
// between objects but the read-only constant tables, and nothing is allocated
// after the record exists, so any number of streams can run at once, each
// object on its own thread (one object must not be used by two threads at the
// same time). The records are a few kilobytes each (the decoder about 11 KB,
// the encoder about 10 KB and the scorer about 4 KB); keep them in storage
// that lives as long as the stream.
//
// Samples are 16-bit values in file units, exactly as they are stored in the
// signal files; codewords are integers 0..1023, stored one per 16-bit value in
// the codeword files. The results are bit for bit those of the programs:
//   - Decoder  = cwdecode: decodeVector with the output limited to +-4095, the
//                postfilter if it was asked for, then each sample times 8.0,
//                rounded to the nearest integer (halves away from zero) and
//                saturated to -32768..32767.
//   - Encoder  = cwencode: each sample divided by 8.0, then the fast search
//                (encodeVectorFast), which chooses what the exhaustive search
//                chooses.
//   - Scorer   = wsnrmeter: the weighted error of each vector with its
//                codeword (scoreCodeword), floored at 0.01, counted when the
//                vector's RMS level (in codec scale) is above 10.0; the WSNR is
//                the mean of 20 log10(level / error) over the counted vectors,
//                rounded to single precision.
//
// The programs read and write whole blocks of 256 values only (see
// blockfile.h): a file written by cwdecode holds the first multiple of 256 of
// the samples decoded from the whole blocks of its codeword file, and cwencode
// writes the codewords of whole blocks of 256 vectors. These functions work
// vector by vector; a caller that wants the programs' files keeps to the same
// rule when it writes.
//
// Example (decoding a stream with the postfilter; error handling shortened):
//
//     #include <celpkit/celpkit.h>
//
//     celpkit::Decoder decoder;                 // one per stream
//     celpkit::decoderInit(decoder, 1);         // 1: with the postfilter
//     int16_t samples[celpkit::kVectorSize];
//     for (celpkit::Codeword cw : codewords) {
//         if (celpkit::decodeCodeword(decoder, cw, samples) != celpkit::DecodeResult::Ok)
//             break;                            // illegal codeword: stop like cwdecode
//         output.insert(output.end(), samples, samples + celpkit::kVectorSize);
//     }
#pragma once

#include <cstddef>
#include <cstdint>

#include "celpkit/codec.h"

namespace celpkit {

// ---------------------------------------------------------------------------
// Decoder: codewords -> samples

struct Decoder {
    CodecState codec;
    PostfilterState postfilter;
    int32_t vectorCounter;   // vectors decoded since decoderInit
    int32_t postfilterOn;    // 1: the adaptive postfilter runs
};

// Starts a stream. postfilter == 1 switches the adaptive postfilter on; any
// other value leaves it off (as the answer to cwdecode's third question).
void decoderInit(Decoder& decoder, int32_t postfilter);

// Decodes one codeword into five samples. A codeword outside 0..1023 leaves
// the decoder and `samples` unchanged and returns DecodeResult::IllegalCodeword
// (cwdecode stops there with "Illegal codeword encountered").
DecodeResult decodeCodeword(Decoder& decoder, Codeword codeword, int16_t samples[kVectorSize]);

// Decodes `count` codewords (file values) into 5 * count samples, in order. It
// stops at the first illegal codeword and returns IllegalCodeword; `decoded`
// is then the number of codewords decoded before it (their samples are in
// `samples`), otherwise `count`.
DecodeResult decodeCodewords(Decoder& decoder, const int16_t* codewords, size_t count, int16_t* samples,
                             size_t& decoded);

// ---------------------------------------------------------------------------
// Encoder: samples -> codewords

struct Encoder {
    CodecState codec;
    FastSearchCache searchCache;  // the search's filtered codebook, reused while the filters stay
    int32_t vectorCounter;        // vectors encoded since encoderInit
};

void encoderInit(Encoder& encoder);

// Encodes one vector of five samples into its codeword.
void encodeSamples(Encoder& encoder, const int16_t samples[kVectorSize], Codeword& codeword);

// Encodes `vectorCount` vectors (5 * vectorCount samples) into as many
// codewords, in order. Samples left over after the last whole vector are the
// caller's to keep for the next call (cwencode drops them at the end).
void encodeVectors(Encoder& encoder, const int16_t* samples, size_t vectorCount, int16_t* codewords);

// ---------------------------------------------------------------------------
// Scorer: WSNR of a codeword stream against the signal it was made from

struct Scorer {
    CodecState codec;
    int32_t vectorCounter;   // vectors scored since scorerInit
    double dbSum;            // sum of 20 log10(level / error) over counted vectors
    int32_t count;           // vectors whose level is above the threshold
};

void scorerInit(Scorer& scorer);

// Scores one vector: its five samples and the codeword it was coded with. The
// codec state advances by the vector whether or not it counts. An illegal
// codeword changes nothing and returns DecodeResult::IllegalCodeword
// (wsnrmeter stops there without a result line).
DecodeResult scoreVector(Scorer& scorer, const int16_t samples[kVectorSize], Codeword codeword);

// The result so far, as wsnrmeter prints it: the number of counted vectors and
// their mean WSNR in dB (0 when none counted), rounded to single precision.
void scorerResult(const Scorer& scorer, int32_t& count, float& wsnr);

}  // namespace celpkit
