// The embedding API (celpkit.h): the decoder, encoder and scorer records, each
// doing per vector exactly what cwdecode, cwencode and wsnrmeter do.
#include "celpkit/celpkit.h"

#include <cmath>

namespace celpkit {

namespace {

// A decoded value in codec scale as it is written to a signal file: times
// 8.0, rounded halves away from zero, saturated to 16 bits.
int16_t outputSample(double value) {
    // The range check runs on the 32-bit integer, before narrowing, so an overshoot clips instead
    // of wrapping: 4096.0 scales to 32768 and is written as 32767.
    const int32_t scaled = nint(value * kSignalScale);
    if (scaled > INT16_MAX) return INT16_MAX;
    if (scaled < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(scaled);
}

// Inverse of the scaling in outputSample, without rounding: a sample of 100 becomes 12.5.
void inputVector(const int16_t samples[kVectorSize], double input[kVectorSize]) {
    for (int32_t k = 0; k < kVectorSize; ++k) input[k] = samples[k] / kSignalScale;
}

}  // namespace

void decoderInit(Decoder& decoder, int32_t postfilter) {
    codecInit(decoder.codec, decoder.vectorCounter);
    decoder.postfilter = PostfilterState{};
    // Only the value 1 turns the postfilter on; 2 or -1 leaves it off.
    decoder.postfilterOn = postfilter == 1 ? 1 : 0;
}

// An illegal codeword returns before the postfilter, the samples and the vector counter are
// touched, so the next call decodes at the same counter position.
DecodeResult decodeCodeword(Decoder& decoder, Codeword codeword, int16_t samples[kVectorSize]) {
    double decoded[kVectorSize];
    if (decodeVector(decoder.codec, decoder.vectorCounter, codeword, decoded, 1) != DecodeResult::Ok)
        return DecodeResult::IllegalCodeword;
    // Filters in place and receives only the postfilter's own state, so the codec state keeps the
    // unfiltered result. It needs this vector's counter, hence the advance comes last.
    if (decoder.postfilterOn == 1) postfilterVector(decoder.postfilter, decoder.vectorCounter, decoded, decoded);
    for (int32_t k = 0; k < kVectorSize; ++k) samples[k] = outputSample(decoded[k]);
    decoder.vectorCounter = nextVectorCounter(decoder.vectorCounter);
    return DecodeResult::Ok;
}

DecodeResult decodeCodewords(Decoder& decoder, const int16_t* codewords, size_t count, int16_t* samples,
                             size_t& decoded) {
    // The output parameter is itself the loop index, so on failure it holds both the number of
    // vectors written and the index of the illegal codeword: if the third is illegal, it is 2.
    for (decoded = 0; decoded < count; ++decoded) {
        if (decodeCodeword(decoder, codewords[decoded], samples + decoded * kVectorSize) != DecodeResult::Ok)
            return DecodeResult::IllegalCodeword;
    }
    return DecodeResult::Ok;
}

void encoderInit(Encoder& encoder) {
    codecInit(encoder.codec, encoder.vectorCounter);
    encoder.searchCache.valid = 0;
}

void encodeSamples(Encoder& encoder, const int16_t samples[kVectorSize], Codeword& codeword) {
    double input[kVectorSize];
    inputVector(samples, input);
    encodeVectorFast(encoder.codec, encoder.searchCache, encoder.vectorCounter, input, codeword);
    encoder.vectorCounter = nextVectorCounter(encoder.vectorCounter);
}

void encodeVectors(Encoder& encoder, const int16_t* samples, size_t vectorCount, int16_t* codewords) {
    for (size_t v = 0; v < vectorCount; ++v) {
        Codeword codeword;
        encodeSamples(encoder, samples + v * kVectorSize, codeword);
        codewords[v] = static_cast<int16_t>(codeword);
    }
}

void scorerInit(Scorer& scorer) {
    codecInit(scorer.codec, scorer.vectorCounter);
    scorer.dbSum = 0.0;
    scorer.count = 0;
}

DecodeResult scoreVector(Scorer& scorer, const int16_t samples[kVectorSize], Codeword codeword) {
    double input[kVectorSize];
    double sum = 0.0;
    for (int32_t k = 0; k < kVectorSize; ++k) {
        input[k] = samples[k] / kSignalScale;
        // Dividing each square by the vector length makes the sum a mean square, and level its
        // root: five samples of 80 give inputs of 10 and a level of 10.
        sum = sum + input[k] * input[k] / 5.0;
    }
    const double level = std::sqrt(sum);

    double error;
    if (scoreCodeword(scorer.codec, scorer.vectorCounter, input, codeword, error) != DecodeResult::Ok)
        return DecodeResult::IllegalCodeword;
    const double errorFloor = static_cast<double>(0.01f);
    // Keeps the ratio below finite when the error is zero.
    if (error < errorFloor) error = errorFloor;
    // The comparison is strict, so a level of exactly 10 is left out of the mean. Such quiet
    // vectors still advance the codec state and counter.
    if (level > 10.0) {
        scorer.dbSum = scorer.dbSum + 20.0 * std::log10(level / error);
        scorer.count = scorer.count + 1;
    }
    scorer.vectorCounter = nextVectorCounter(scorer.vectorCounter);
    return DecodeResult::Ok;
}

void scorerResult(const Scorer& scorer, int32_t& count, float& wsnr) {
    count = scorer.count;
    // With nothing counted the mean is 0.0 rather than 0/0; count tells that case from a true 0
    // dB.
    const double mean = scorer.count > 0 ? scorer.dbSum / scorer.count : 0.0;
    wsnr = static_cast<float>(mean);
}

}  // namespace celpkit
