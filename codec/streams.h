// Stream records of the library: a decoder, an encoder and a scorer, each
// holding all the state of one stream (the codec state, the postfilter state
// and the vector counter) and doing per vector exactly what cwdecode, cwencode
// and wsnrmeter do. The public C interface (celpkit/celpkit.h) and the
// programs are built on these.
//
// Samples are 16-bit values in file units, exactly as they are stored in the
// signal files; codewords are integers 0..1023. The results are bit for bit
// those of the programs:
//   - DecoderStream = cwdecode: decodeVector with the output limited to +-4095, the
//                postfilter if it was asked for, then each sample times 8.0,
//                rounded to the nearest integer (halves away from zero) and
//                saturated to -32768..32767.
//   - EncoderStream = cwencode: each sample divided by 8.0, then the fast search
//                (encodeVectorFast), which chooses what the exhaustive search
//                chooses.
//   - ScorerStream  = wsnrmeter: the weighted error of each vector with its
//                codeword (scoreCodeword), floored at 0.01, counted when the
//                vector's RMS level (in codec scale) is above 10.0; the WSNR is
//                the mean of 20 log10(level / error) over the counted vectors,
//                rounded to single precision.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "loss_concealment.h"

namespace celpkit {

// ---------------------------------------------------------------------------
// DecoderStream: codewords -> samples

struct DecoderStream {
    CodecState codec;
    PostfilterState postfilter;
    int32_t vectorCounter;   // vectors decoded since decoderInit
    int32_t postfilterOn;    // 1: the adaptive postfilter runs
    ConcealmentState concealment;  // the recent decoded signal and the state of a loss
};

// Starts a stream. postfilter == 1 switches the adaptive postfilter on; any
// other value leaves it off (as the answer to cwdecode's third question).
void decoderInit(DecoderStream& decoder, int32_t postfilter);

// Decodes one codeword into five samples. A codeword outside 0..1023 leaves
// the decoder and `samples` unchanged and returns DecodeResult::IllegalCodeword
// (cwdecode stops there with "Illegal codeword encountered").
DecodeResult decodeCodeword(DecoderStream& decoder, Codeword codeword, int16_t samples[kVectorSize]);

// Decodes `count` codewords (file values) into 5 * count samples, in order. It
// stops at the first illegal codeword and returns IllegalCodeword; `decoded`
// is then the number of codewords decoded before it (their samples are in
// `samples`), otherwise `count`.
DecodeResult decodeCodewords(DecoderStream& decoder, const int16_t* codewords, size_t count, int16_t* samples,
                             size_t& decoded);

// A decoded value in codec scale as it is written to a signal file: times
// 8.0, rounded to the nearest integer (halves away from zero), saturated to
// 16 bits; outputSamples does the same to n values at once, without a
// branch per value.
int16_t outputSample(double value);
void outputSamples(const double* values, int32_t n, int16_t* samples);

// Makes the five samples of a lost vector (loss_concealment.h) and advances
// the stream by one vector, the postfilter included, as a received vector does.
void concealLostVector(DecoderStream& decoder, int16_t samples[kVectorSize]);

// Decodes `count` vectors: where lost[i] is non-zero, vector i is concealed
// (codewords[i] is not read); the others are decoded from their codewords,
// each stretch of them as decodeLegalCodewords decodes it. Stops at an
// illegal codeword (above 1023) of a received vector, which is not decoded;
// `decoded` is the number of vectors done.
DecodeResult decodeWithLoss(DecoderStream& decoder, const uint16_t* codewords, const uint8_t* lost, size_t count,
                            int16_t* samples, size_t& decoded);

// The same for codewords as the C interface passes them: decodes until the
// first codeword above 1023 and returns how many were decoded.
size_t decodeLegalCodewords(DecoderStream& decoder, const uint16_t* codewords, size_t count, int16_t* samples);

// ---------------------------------------------------------------------------
// EncoderStream: samples -> codewords

struct EncoderStream {
    CodecState codec;
    FastSearchCache searchCache;  // the search's filtered codebook, reused while the filters stay
    int32_t vectorCounter;        // vectors encoded since encoderInit
};

void encoderInit(EncoderStream& encoder);
// A vector of file samples in the codec's scale.
inline void inputVector(const int16_t samples[kVectorSize], double input[kVectorSize]) {
    for (int32_t k = 0; k < kVectorSize; ++k) input[k] = samples[k] / kSignalScale;
}

// Encodes one vector of five samples into its codeword.
void encodeSamples(EncoderStream& encoder, const int16_t samples[kVectorSize], Codeword& codeword);

// Encodes `vectorCount` vectors (5 * vectorCount samples) into as many
// codewords, in order. Samples left over after the last whole vector are the
// caller's to keep for the next call (cwencode drops them at the end).
void encodeVectors(EncoderStream& encoder, const int16_t* samples, size_t vectorCount, int16_t* codewords);

// ---------------------------------------------------------------------------
// ScorerStream: WSNR of a codeword stream against the signal it was made from

struct ScorerStream {
    CodecState codec;
    int32_t vectorCounter;   // vectors scored since scorerInit
    double dbSum;            // sum of 20 log10(level / error) over counted vectors
    uint64_t count;          // vectors whose level is above the threshold
};

// What one vector contributed to the WSNR (levels in codec scale).
struct VectorScore {
    double level;    // RMS of the input vector
    double error;    // RMS of the weighted error, floored at 0.01
    double snrDb;    // 20 log10(level / error)
    bool counted;    // level above the threshold
};

void scorerInit(ScorerStream& scorer);

// Scores one vector: its five samples and the codeword it was coded with. The
// codec state advances by the vector whether or not it counts. An illegal
// codeword changes nothing and returns DecodeResult::IllegalCodeword
// (wsnrmeter stops there without a result line).
DecodeResult scoreVector(ScorerStream& scorer, const int16_t samples[kVectorSize], Codeword codeword,
                         VectorScore* score = nullptr);

// The end of scoreVector after scoreCodeword, for the paths that score
// several streams at once: the tally of one vector's error (floored at
// 0.01) at the vector's RMS level, which also advances the vector counter.
void scoreTally(ScorerStream& scorer, double level, double error, VectorScore* score);

// Scores `count` vectors until the first codeword above 1023 and returns how
// many were scored; the same state and result as scoreVector on each.
size_t scoreLegalVectors(ScorerStream& scorer, const int16_t* samples, const uint16_t* codewords, size_t count);

// The result so far, as wsnrmeter prints it: the number of counted vectors and
// their mean WSNR in dB (0 when none counted), rounded to single precision.
void scorerResult(const ScorerStream& scorer, uint64_t& count, float& wsnr);

}  // namespace celpkit
