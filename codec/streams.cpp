// The stream records (streams.h): the decoder, encoder and scorer, each
// doing per vector exactly what cwdecode, cwencode and wsnrmeter do.
#include "streams.h"

#include <cmath>

#include "cycle_decoder.h"
#include "cycle_encoder.h"
#include "cycle_scorer.h"
#include "postfilter_internal.h"

namespace celpkit {

// A decoded value in codec scale as it is written to a signal file: times
// 8.0, rounded halves away from zero, saturated to 16 bits.
int16_t outputSample(double value) {
    const int32_t scaled = nint(value * kSignalScale);
    if (scaled > INT16_MAX) return INT16_MAX;
    if (scaled < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(scaled);
}

// outputSample on n values, without a branch on the sign of each (which
// speech makes unpredictable), so that the compiler can take several values
// per instruction. The same integers: a value beyond +-65536 saturates in
// both forms, so it may be clamped there first; inside, x + copysign(0.5, x)
// is the x + 0.5 or x - 0.5 that nint forms, and the conversion truncates
// toward zero as nint's trunc does (-0.0 + -0.5 gives -0.5, truncated to 0,
// as nint(-0.0) is 0); a value that is not a number gives 0.
void outputSamples(const double* values, int32_t n, int16_t* samples) {
    for (int32_t i = 0; i < n; ++i) {
        const double x = values[i] * kSignalScale;
        double c = x < -65536.0 ? -65536.0 : x;
        c = c > 65536.0 ? 65536.0 : c;
        c = x == x ? c : 0.0;
        int32_t r = static_cast<int32_t>(c + __builtin_copysign(0.5, c));
        r = r > INT16_MAX ? INT16_MAX : r;
        r = r < INT16_MIN ? INT16_MIN : r;
        samples[i] = static_cast<int16_t>(r);
    }
}

void decoderInit(DecoderStream& decoder, int32_t postfilter) {
    codecInit(decoder.codec, decoder.vectorCounter);
    decoder.postfilter = PostfilterState{};
    decoder.postfilterOn = postfilter == 1 ? 1 : 0;
    concealmentInit(decoder.concealment);
}

DecodeResult decodeCodeword(DecoderStream& decoder, Codeword codeword, int16_t samples[kVectorSize]) {
    double decoded[kVectorSize];
    if (decodeVector(decoder.codec, decoder.vectorCounter, codeword, decoded, 1) != DecodeResult::Ok)
        return DecodeResult::IllegalCodeword;
    concealmentReceived(decoder.concealment, decoder.vectorCounter, decoded);
    if (decoder.postfilterOn == 1) postfilterVector(decoder.postfilter, decoder.vectorCounter, decoded, decoded);
    for (int32_t k = 0; k < kVectorSize; ++k) samples[k] = outputSample(decoded[k]);
    decoder.vectorCounter = nextVectorCounter(decoder.vectorCounter);
    return DecodeResult::Ok;
}

namespace {

static_assert(kRunCycles * kCycleVectors <= kPostfilterRunVectors);

template <typename Value>
bool legalCodeword(Value v) {
    return v >= 0 && v < kCodebookSize;
}

// Decodes codewords until the first illegal one and returns how many were
// decoded: runs of whole adaptation cycles with decodeCycles, the vectors
// around them one by one; the same samples and state as decodeCodeword on
// each.
template <typename Value>
size_t decodeRun(DecoderStream& decoder, const Value* codewords, size_t count, int16_t* samples) {
    size_t pos = 0;
    while (pos < count) {
        int32_t cycles = 0;
        Codeword run[kRunCycles * kCycleVectors];
        if (adaptationPhase(decoder.vectorCounter) == 0) {
            while (cycles < kRunCycles && count - pos - static_cast<size_t>(cycles) * kCycleVectors >= kCycleVectors) {
                const Value* cw = codewords + pos + static_cast<size_t>(cycles) * kCycleVectors;
                if (!(legalCodeword(cw[0]) && legalCodeword(cw[1]) && legalCodeword(cw[2]) && legalCodeword(cw[3])))
                    break;
                for (int32_t v = 0; v < kCycleVectors; ++v) run[cycles * kCycleVectors + v] = cw[v];
                ++cycles;
            }
        }
        if (cycles > 0) {
            double decoded[kRunCycles * kCycleSamples];
            decodeCycles(decoder.codec, run, cycles, decoded, 1);
            const int32_t vectors = cycles * kCycleVectors;
            const int32_t first = decoder.vectorCounter;
            for (int32_t v = 0; v < vectors; ++v) {
                concealmentReceived(decoder.concealment, decoder.vectorCounter, decoded + v * kVectorSize);
                decoder.vectorCounter = nextVectorCounter(decoder.vectorCounter);
            }
            if (decoder.postfilterOn == 1) postfilterRun(decoder.postfilter, first, decoded, vectors);
            outputSamples(decoded, cycles * kCycleSamples, samples + pos * kVectorSize);
            pos += static_cast<size_t>(cycles) * kCycleVectors;
            continue;
        }
        if (decodeCodeword(decoder, codewords[pos], samples + pos * kVectorSize) != DecodeResult::Ok) break;
        ++pos;
    }
    return pos;
}

}  // namespace

DecodeResult decodeCodewords(DecoderStream& decoder, const int16_t* codewords, size_t count, int16_t* samples,
                             size_t& decoded) {
    decoded = decodeRun(decoder, codewords, count, samples);
    return decoded == count ? DecodeResult::Ok : DecodeResult::IllegalCodeword;
}

size_t decodeLegalCodewords(DecoderStream& decoder, const uint16_t* codewords, size_t count, int16_t* samples) {
    return decodeRun(decoder, codewords, count, samples);
}

void concealLostVector(DecoderStream& decoder, int16_t samples[kVectorSize]) {
    double decoded[kVectorSize];
    concealVector(decoder.codec, decoder.concealment, decoder.vectorCounter, decoded);
    if (decoder.postfilterOn == 1) postfilterVector(decoder.postfilter, decoder.vectorCounter, decoded, decoded);
    for (int32_t k = 0; k < kVectorSize; ++k) samples[k] = outputSample(decoded[k]);
    decoder.vectorCounter = nextVectorCounter(decoder.vectorCounter);
}

DecodeResult decodeWithLoss(DecoderStream& decoder, const uint16_t* codewords, const uint8_t* lost, size_t count,
                            int16_t* samples, size_t& decoded) {
    decoded = 0;
    while (decoded < count) {
        if (lost[decoded] != 0) {
            concealLostVector(decoder, samples + decoded * kVectorSize);
            ++decoded;
            continue;
        }
        // A stretch of received vectors, in runs of whole cycles where the
        // phase allows.
        size_t end = decoded + 1;
        while (end < count && lost[end] == 0) ++end;
        const size_t n = decodeRun(decoder, codewords + decoded, end - decoded, samples + decoded * kVectorSize);
        decoded += n;
        if (decoded < end) return DecodeResult::IllegalCodeword;
    }
    return DecodeResult::Ok;
}

void encoderInit(EncoderStream& encoder) {
    codecInit(encoder.codec, encoder.vectorCounter);
    encoder.searchCache.valid = 0;
}

void encodeSamples(EncoderStream& encoder, const int16_t samples[kVectorSize], Codeword& codeword) {
    double input[kVectorSize];
    inputVector(samples, input);
    encodeVectorFast(encoder.codec, encoder.searchCache, encoder.vectorCounter, input, codeword);
    encoder.vectorCounter = nextVectorCounter(encoder.vectorCounter);
}

void encodeVectors(EncoderStream& encoder, const int16_t* samples, size_t vectorCount, int16_t* codewords) {
    encodeCycles(encoder, samples, vectorCount, codewords);
}

void scorerInit(ScorerStream& scorer) {
    codecInit(scorer.codec, scorer.vectorCounter);
    scorer.dbSum = 0.0;
    scorer.count = 0;
}

namespace {

// The input vector in codec scale and its RMS level, as wsnrmeter forms them.
double scoreInput(const int16_t samples[kVectorSize], double input[kVectorSize]) {
    double sum = 0.0;
    for (int32_t k = 0; k < kVectorSize; ++k) {
        input[k] = samples[k] / kSignalScale;
        sum = sum + input[k] * input[k] / 5.0;
    }
    return std::sqrt(sum);
}

}  // namespace

void scoreTally(ScorerStream& scorer, double level, double error, VectorScore* score) {
    const double errorFloor = widenSingle(0.01f);
    if (error < errorFloor) error = errorFloor;
    const bool counted = level > 10.0;
    double snrDb = 0.0;
    if (counted || score != nullptr) snrDb = 20.0 * std::log10(level / error);
    if (counted) {
        scorer.dbSum = scorer.dbSum + snrDb;
        scorer.count = scorer.count + 1;
    }
    if (score != nullptr) *score = VectorScore{level, error, snrDb, counted};
    scorer.vectorCounter = nextVectorCounter(scorer.vectorCounter);
}

DecodeResult scoreVector(ScorerStream& scorer, const int16_t samples[kVectorSize], Codeword codeword,
                         VectorScore* score) {
    double input[kVectorSize];
    const double level = scoreInput(samples, input);
    double error;
    if (scoreCodeword(scorer.codec, scorer.vectorCounter, input, codeword, error) != DecodeResult::Ok)
        return DecodeResult::IllegalCodeword;
    scoreTally(scorer, level, error, score);
    return DecodeResult::Ok;
}

size_t scoreLegalVectors(ScorerStream& scorer, const int16_t* samples, const uint16_t* codewords, size_t count) {
    // Whole cycles go to scoreWholeCycles in runs of up to kScoredRunCycles.
    constexpr size_t kScoredRunCycles = 64;
    size_t pos = 0;
    while (pos < count) {
        size_t cycles = 0;
        if (adaptationPhase(scorer.vectorCounter) == 0)
            while (cycles < kScoredRunCycles && count - pos - cycles * kCycleVectors >= kCycleVectors) {
                const uint16_t* cycle = codewords + pos + cycles * kCycleVectors;
                if (!(legalCodeword(cycle[0]) && legalCodeword(cycle[1]) && legalCodeword(cycle[2]) &&
                      legalCodeword(cycle[3])))
                    break;
                ++cycles;
            }
        if (cycles > 0) {
            const size_t vectors = cycles * kCycleVectors;
            double input[kScoredRunCycles * kCycleSamples], levels[kScoredRunCycles * kCycleVectors],
                errors[kScoredRunCycles * kCycleVectors];
            Codeword run[kScoredRunCycles * kCycleVectors];
            for (size_t v = 0; v < vectors; ++v) {
                levels[v] = scoreInput(samples + (pos + v) * kVectorSize, input + v * kVectorSize);
                run[v] = codewords[pos + v];
            }
            scoreWholeCycles(scorer.codec, input, run, cycles, errors);
            for (size_t v = 0; v < vectors; ++v) scoreTally(scorer, levels[v], errors[v], nullptr);
            pos += vectors;
            continue;
        }
        if (codewords[pos] >= kCodebookSize) break;
        scoreVector(scorer, samples + pos * kVectorSize, codewords[pos]);
        ++pos;
    }
    return pos;
}

void scorerResult(const ScorerStream& scorer, uint64_t& count, float& wsnr) {
    count = scorer.count;
    const double mean = scorer.count > 0 ? scorer.dbSum / static_cast<double>(scorer.count) : 0.0;
    wsnr = static_cast<float>(mean);
}

}  // namespace celpkit
