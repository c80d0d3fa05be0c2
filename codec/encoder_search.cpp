// The exhaustive analysis-by-synthesis search and the scoring of a given
// codeword, both on snapshots of the decoder and weighting state.
#include "codec_internal.h"
#include "cycle_decoder.h"

namespace celpkit {

void encodeVector(CodecState& state, int32_t vectorCounter, const double input[kVectorSize], Codeword& codeword) {
    DecoderSnapshot decoderSnapshot;
    WeightingSnapshot weightingSnapshot;
    saveDecoderSnapshot(state, decoderSnapshot);
    saveWeightingSnapshot(state, weightingSnapshot);

    double best = kSearchStartError;
    Codeword chosen = 0;
    double trial[kVectorSize];
    double error;
    for (Codeword cw = 0; cw < kCodebookSize; ++cw) {
        decodeVector(state, vectorCounter, cw, trial, 0);
        weightedError(state, vectorCounter, input, trial, error);
        if (!(error > best)) {
            best = error;
            chosen = cw;
        }
        restoreDecoderSnapshot(state, decoderSnapshot);
        restoreWeightingSnapshot(state, weightingSnapshot);
    }
    decodeVector(state, vectorCounter, chosen, trial, 1);
    weightedError(state, vectorCounter, input, trial, error);
    codeword = chosen;
}

DecodeResult scoreCodeword(CodecState& state, int32_t vectorCounter, const double input[kVectorSize],
                           Codeword codeword, double& error) {
    DecoderSnapshot decoderSnapshot;
    WeightingSnapshot weightingSnapshot;
    saveDecoderSnapshot(state, decoderSnapshot);
    saveWeightingSnapshot(state, weightingSnapshot);

    double vector[kVectorSize];
    if (decodeVector(state, vectorCounter, codeword, vector, 0) != DecodeResult::Ok)
        return DecodeResult::IllegalCodeword;
    weightedError(state, vectorCounter, input, vector, error);

    // The committed pass differs from the trial only if limiting changes a
    // sample; otherwise the trial has already left exactly the committed state.
    const CodecTables& t = codecTables();
    bool limited = false;
    for (double y : vector) limited = limited || y < t.outputMin || y > t.outputMax;
    if (!limited) return DecodeResult::Ok;

    restoreDecoderSnapshot(state, decoderSnapshot);
    restoreWeightingSnapshot(state, weightingSnapshot);
    double discarded;
    decodeVector(state, vectorCounter, codeword, vector, 1);
    weightedError(state, vectorCounter, input, vector, discarded);
    return DecodeResult::Ok;
}

bool scoreCycle(CodecState& state, int32_t vectorCounter, const double input[kCycleSamples],
                const Codeword codewords[kCycleVectors], double errors[kCycleVectors]) {
    DecoderSnapshot decoderSnapshot;
    WeightingSnapshot weightingSnapshot;
    saveDecoderSnapshot(state, decoderSnapshot);
    saveWeightingSnapshot(state, weightingSnapshot);
    double vectors[kCycleSamples];
    decodeCycle(state, codewords, vectors, 0);
    // Unless limiting would change a sample, the trial decode of each vector
    // is its committed decode, as in scoreCodeword.
    const CodecTables& t = codecTables();
    bool limited = false;
    for (double y : vectors) limited = limited || y < t.outputMin || y > t.outputMax;
    if (limited) {
        restoreDecoderSnapshot(state, decoderSnapshot);
        restoreWeightingSnapshot(state, weightingSnapshot);
        return false;
    }
    for (int32_t v = 0; v < kCycleVectors; ++v) {
        weightedError(state, vectorCounter, input + v * kVectorSize, vectors + v * kVectorSize, errors[v]);
        vectorCounter = nextVectorCounter(vectorCounter);
    }
    return true;
}

}  // namespace celpkit
