// Decodes a codeword stream through a loss mask with one of three ways of
// filling the lost vectors, for the loss-quality benchmark (bench/loss_quality):
//   conceal  the library's concealment, optionally with other tuning numbers
//   silence  the lost vectors decoded from the codeword of the lowest gain
//   repeat   the lost vectors decoded from the last received codeword
// Usage: celpkit_loss_decode STRATEGY POSTFILTER CODEWORDS.cw MASK.u8 OUT.raw
//        [HOLD FADE_DB MUTE VOICED_LOW VOICED_HIGH SUBMULTIPLE]
// CODEWORDS.cw: 16-bit codewords; MASK.u8: one byte per vector, non-zero lost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loss_concealment.h"
#include "streams.h"

namespace {

std::vector<char> readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path);
        std::exit(1);
    }
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The codeword whose scaled excitation has the least energy (the lowest gain
// of the quietest shape).
int quietestCodeword() {
    const celpkit::CodecTables& t = celpkit::codecTables();
    int best = 0;
    double bestEnergy = 1e300;
    for (int cw = 0; cw < celpkit::kCodebookSize; ++cw) {
        double e = 0.0;
        for (int k = 0; k < celpkit::kVectorSize; ++k) e += t.scaledCodebook[cw][k] * t.scaledCodebook[cw][k];
        if (e < bestEnergy) {
            bestEnergy = e;
            best = cw;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 12) {
        std::fprintf(stderr, "usage: %s conceal|silence|repeat POSTFILTER CODEWORDS MASK OUT [6 tuning numbers]\n", argv[0]);
        return 2;
    }
    const std::string strategy = argv[1];
    const int postfilter = std::atoi(argv[2]);
    const std::vector<char> cwBytes = readAll(argv[3]);
    const std::vector<char> mask = readAll(argv[4]);
    const size_t count = cwBytes.size() / 2;
    if (mask.size() < count) {
        std::fprintf(stderr, "%s: shorter than the codewords\n", argv[4]);
        return 1;
    }
    std::vector<int16_t> codewords(count);
    for (size_t i = 0; i < count; ++i)
        codewords[i] = static_cast<int16_t>(static_cast<uint8_t>(cwBytes[2 * i]) | (static_cast<uint8_t>(cwBytes[2 * i + 1]) << 8));
    celpkit::ConcealmentTuning tuning = celpkit::kConcealment;
    if (argc == 12) {
        tuning = {std::atof(argv[6]), std::atof(argv[7]), std::atof(argv[8]),
                  std::atof(argv[9]), std::atof(argv[10]), std::atof(argv[11])};
    }
    auto decoder = std::make_unique<celpkit::DecoderStream>();
    celpkit::decoderInit(*decoder, postfilter);
    std::vector<int16_t> out(count * celpkit::kVectorSize);
    const int quiet = quietestCodeword();
    int last = quiet;
    auto reference = std::make_unique<celpkit::DecoderStream>();
    celpkit::decoderInit(*reference, postfilter);
    const char* oracle = std::getenv("LOSS_ORACLE");  // experiments only: copy parts of the lossless state
    for (size_t i = 0; i < count; ++i) {
        int16_t* samples = out.data() + i * celpkit::kVectorSize;
        if (oracle != nullptr && mask[i] == 0 && i > 0 && mask[i - 1] != 0) {
            const std::string o = oracle;
            if (o.find('g') != std::string::npos) decoder->codec.gain = reference->codec.gain;
            if (o.find('c') != std::string::npos) {
                std::memcpy(decoder->codec.synth.synthCoeffs, reference->codec.synth.synthCoeffs, sizeof(double) * 51);
                std::memcpy(decoder->codec.synth.synthRecursiveCorr, reference->codec.synth.synthRecursiveCorr, sizeof(double) * 51);
            }
            if (o.find('h') != std::string::npos) std::memcpy(decoder->codec.synth.synthHistory, reference->codec.synth.synthHistory, sizeof(double) * 120);
        }
        int16_t scratch[celpkit::kVectorSize];
        celpkit::decodeCodeword(*reference, codewords[i], scratch);
        if (mask[i] == 0) {
            celpkit::decodeCodeword(*decoder, codewords[i], samples);
            last = codewords[i];
        } else if (strategy == "conceal") {
            double decoded[celpkit::kVectorSize];
            celpkit::concealVector(decoder->codec, decoder->concealment, decoder->vectorCounter, decoded, tuning);
            if (decoder->postfilterOn == 1)
                celpkit::postfilterVector(decoder->postfilter, decoder->vectorCounter, decoded, decoded);
            for (int k = 0; k < celpkit::kVectorSize; ++k) {
                const int32_t v = celpkit::nint(decoded[k] * celpkit::kSignalScale);
                samples[k] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
            }
            decoder->vectorCounter = celpkit::nextVectorCounter(decoder->vectorCounter);
        } else {
            celpkit::decodeCodeword(*decoder, strategy == "silence" ? quiet : last, samples);
        }
    }
    std::ofstream o(argv[5], std::ios::binary);
    for (int16_t v : out) {
        const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
        o.write(b, 2);
    }
    return o ? 0 : 1;
}
