// Audio as the coder needs it: 8000 samples a second, one channel, 16-bit
// values. Any file that libsndfile reads (WAV of every sample format, FLAC,
// Ogg Vorbis/Opus, AIFF, ...) at any rate and channel count, or headerless
// 16-bit little-endian 8 kHz samples, is mixed to mono (the mean of the
// channels), resampled to 8 kHz with libsamplerate (SRC_SINC_BEST_QUALITY)
// when its rate is another, scaled to file units (full scale 32768), rounded
// to nearest with halves away from zero and clipped to 16 bits; clipped
// samples are counted. 16-bit mono input at 8 kHz passes through unchanged.
//
// The program and the Python module both call these functions, so that both
// give the same samples for the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace celpkit::audio {

struct CodecInput {
    std::vector<int16_t> samples;  // 8 kHz mono, file units
    uint64_t clipped = 0;          // samples clipped on the way to 16 bits
    double sourceRate = 8000;      // of the input as it came
    int sourceChannels = 1;
    uint64_t sourceFrames = 0;     // frames of the input as it came
    std::string sourceFormat;      // "raw", or libsndfile's name of the format ("WAV (Microsoft)" ...)
    uint64_t oddByte = 0;          // 1 when a raw input ended in half a sample (left out)
};

// Interleaved frames (`channels` values per frame) at `rate` frames a second;
// values in file units for int16, in [-1, 1] for double (values beyond are
// clipped and counted).
CodecInput toCodecInput(const int16_t* interleaved, size_t frames, int channels, double rate);
CodecInput toCodecInput(const double* interleaved, size_t frames, int channels, double rate);

// How a file is to be read.
enum class InputType {
    Detect,  // libsndfile's formats by their content; headerless for a .raw/.pcm/.s16 name
             // (unless the file plainly starts as a WAV, FLAC, Ogg or AIFF file)
    Raw,     // headerless 16-bit little-endian 8 kHz, whatever the name
};

// True for the names that mean headerless samples: .raw, .pcm, .s16.
bool hasRawExtension(const std::string& path);

// Reads a whole file. Throws std::runtime_error with a one-line message that
// names the file and the cause (missing, unreadable, empty, not audio, ...).
// Called now and then while a file is read: frames read so far and the
// frames the file says it holds (0 when it does not say).
using ReadProgress = std::function<void(uint64_t done, uint64_t total)>;
CodecInput readAudioFile(const std::string& path, InputType type, const ReadProgress& progress = {});

// Reads what is left of an open descriptor to its end onto `bytes`; returns 0,
// or the errno of a failed read (interrupted reads are retried).
int readToEnd(int fd, std::vector<unsigned char>& bytes);
// The same with `raw` for InputType::Raw.
inline CodecInput readAudioFile(const std::string& path, bool raw = false) {
    return readAudioFile(path, raw ? InputType::Raw : InputType::Detect);
}
// The same for contents already in memory (standard input); `name` is used
// in messages and for the extension test.
CodecInput readAudioBytes(std::span<const unsigned char> bytes, const std::string& name,
                          InputType type = InputType::Detect);

// Mono resampling as used above (and for decoding to another rate): the same
// converter, fed in the same pieces, so that equal input gives equal output;
// round(count * toRate / fromRate) values, in the scale of the input. Throws std::invalid_argument for rates that are
// not positive or more than 256 times apart.
std::vector<double> resample(const double* mono, size_t count, double fromRate, double toRate);

// Rounds to nearest (halves away from zero) and clips to 16 bits; adds the
// number of clipped values to `clipped`.
void toSamples16(const double* values, size_t count, int16_t* out, uint64_t& clipped);

}  // namespace celpkit::audio
