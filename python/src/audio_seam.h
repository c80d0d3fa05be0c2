// The one place where the Python module meets the audio layer (reading
// files, mixing, resampling, conversion to 16 bits, the packed codeword
// format). Everything the module needs of it goes through these functions,
// so that Python gives the same bits as the `celpkit` program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace celpkit::python {

struct CodecSamples {
    std::vector<int16_t> samples;  // 8 kHz mono, file units
    uint64_t clipped = 0;          // samples clipped on the way to 16 bits
    double sourceRate = 8000;
    int sourceChannels = 1;
    uint64_t sourceFrames = 0;
    std::string sourceFormat;
};

// Interleaved frames (`channels` values each) at `rate`: mixed to mono,
// resampled to 8 kHz, scaled (double input: by 32768), rounded and clipped.
CodecSamples toCodecSamples(const int16_t* interleaved, size_t frames, int channels, double rate);
CodecSamples toCodecSamples(const double* interleaved, size_t frames, int channels, double rate);
// Any file libsndfile reads, or headerless 16-bit little-endian 8 kHz samples
// (`raw`, or a .raw/.pcm/.s16 name). Throws std::runtime_error naming the
// file and the cause.
CodecSamples readAudio(const std::string& path, bool raw);
std::vector<double> resampleMono(const double* mono, size_t count, double fromRate, double toRate);

// Four codewords in five octets; lsb = the other bit order. Codewords above
// 1023 throw std::invalid_argument.
std::vector<uint8_t> packCodewords(const uint16_t* codewords, size_t count, bool lsb);
std::vector<uint16_t> unpackCodewords(const uint8_t* data, size_t bytes, bool lsb);

}  // namespace celpkit::python
