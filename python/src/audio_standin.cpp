// Stand-in for the shared audio layer while it is not yet part of this tree:
// the same conversions over libsndfile and libsamplerate. Built only when
// the target celpkit_audio does not exist (python/CMakeLists.txt).
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "audio_seam.h"

namespace celpkit::python {
namespace {

// Rounds to nearest with halves away from zero: 2.5 gives 3 and -2.5 gives -3. The limits are
// tested after rounding, so 32767.4 becomes 32767 uncounted, while 32767.5 rounds to 32768 and is
// clipped and counted.
int16_t roundClip(double v, uint64_t& clipped) {
    const double r = v >= 0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
    if (r > 32767.0) { ++clipped; return 32767; }
    if (r < -32768.0) { ++clipped; return -32768; }
    return static_cast<int16_t>(r);
}

// Averages the channels, resamples, then scales and rounds once at the end, so no rounding to 16
// bits happens between the steps. Needs at least one channel, since the sum is divided by their
// number.
template <typename T>
CodecSamples convert(const T* in, size_t frames, int channels, double rate, double scale) {
    CodecSamples out;
    out.sourceRate = rate;
    out.sourceChannels = channels;
    std::vector<double> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += static_cast<double>(in[i * channels + c]);
        mono[i] = sum / channels;
    }
    // Resampling changes the length of mono, which is why the output is sized after this step.
    if (rate != 8000) mono = resampleMono(mono.data(), mono.size(), rate, 8000);
    out.samples.resize(mono.size());
    for (size_t i = 0; i < mono.size(); ++i) out.samples[i] = roundClip(mono[i] * scale, out.clipped);
    return out;
}

}  // namespace

CodecSamples toCodecSamples(const int16_t* in, size_t frames, int channels, double rate) {
    // Already in the codec's format, so the samples are copied bit for bit. The defaults of
    // CodecSamples, 8000 Hz and one channel, describe this source as they stand.
    if (channels == 1 && rate == 8000) {
        CodecSamples out;
        out.samples.assign(in, in + frames);
        return out;
    }
    return convert(in, frames, channels, rate, 1.0);
}

CodecSamples toCodecSamples(const double* in, size_t frames, int channels, double rate) {
    return convert(in, frames, channels, rate, 32768.0);
}

std::vector<double> resampleMono(const double* mono, size_t count, double fromRate, double toRate) {
    // Written as negated comparisons so that a NaN rate is refused too. The factor of 256 is also
    // libsamplerate's own limit on the ratio.
    if (!(fromRate > 0) || !(toRate > 0) || toRate / fromRate > 256 || fromRate / toRate > 256)
        throw std::invalid_argument("rates must be positive and at most 256 times apart");
    if (fromRate == toRate) return {mono, mono + count};
    const double ratio = toRate / fromRate;
    std::vector<float> in(mono, mono + count);
    // Room for the expected length and 16 frames more: 1000 samples from 16000 to 8000 Hz get 516
    // places. The return below keeps just the frames that were generated.
    std::vector<float> out(static_cast<size_t>(std::ceil(count * ratio)) + 16);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(count);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    const int err = src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
    if (err != 0) throw std::runtime_error(std::string("resampling failed: ") + src_strerror(err));
    return {out.begin(), out.begin() + data.output_frames_gen};
}

CodecSamples readAudio(const std::string& path, bool raw) {
    SF_INFO info{};
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    if (ext == ".raw" || ext == ".pcm" || ext == ".s16") raw = true;
    // libsndfile cannot learn these values from a headerless file, so they must be set before
    // sf_open. For other files info stays zeroed and sf_open fills it.
    if (raw) {
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    const size_t frames = static_cast<size_t>(info.frames);
    const int sub = info.format & SF_FORMAT_SUBMASK;
    CodecSamples out;
    // PCM of 8 or 16 bits fits int16_t and is read without passing through floating point. Other
    // formats are read as doubles, which the double overload scales by 32768.
    if (sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8) {
        std::vector<int16_t> v(frames * info.channels);
        const sf_count_t got = sf_readf_short(file, v.data(), info.frames);
        // Closed before the conversion, so an exception thrown there leaves no file open.
        sf_close(file);
        out = toCodecSamples(v.data(), static_cast<size_t>(got), info.channels, info.samplerate);
    } else {
        std::vector<double> v(frames * info.channels);
        const sf_count_t got = sf_readf_double(file, v.data(), info.frames);
        sf_close(file);
        out = toCodecSamples(v.data(), static_cast<size_t>(got), info.channels, info.samplerate);
    }
    // Set after the conversion, since its result replaced the whole of out.
    out.sourceFrames = frames;
    out.sourceFormat = raw ? "raw" : "libsndfile";
    return out;
}

std::vector<uint8_t> packCodewords(const uint16_t* cw, size_t count, bool lsb) {
    // Rounded up to whole octets: four codewords fill 5, while one takes 2 with six zero bits at
    // the end.
    std::vector<uint8_t> out((count * 10 + 7) / 8, 0);
    for (size_t k = 0; k < count; ++k)
        if (cw[k] > 1023)
            throw std::invalid_argument("codeword " + std::to_string(k + 1) + " is " + std::to_string(cw[k]) +
                                        ", above 1023");
    for (size_t k = 0; k < count; ++k)
        for (int b = 0; b < 10; ++b) {
            // Position in the bit stream. Codeword 1 gives the octets 0x01 0x00 with lsb; without
            // it the set bit lands at position 9, giving 0x00 0x40.
            const size_t bit = k * 10 + b;
            if (lsb) {
                if (cw[k] >> b & 1) out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            } else {
                if (cw[k] >> (9 - b) & 1) out[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
            }
        }
    return out;
}

std::vector<uint16_t> unpackCodewords(const uint8_t* data, size_t bytes, bool lsb) {
    // Rounded down, so padding bits do not become a codeword: the 2 octets packed from one
    // codeword hold 16 bits and give one back.
    std::vector<uint16_t> out(bytes * 8 / 10, 0);
    for (size_t k = 0; k < out.size(); ++k)
        for (int b = 0; b < 10; ++b) {
            const size_t bit = k * 10 + b;
            if (lsb) {
                if (data[bit / 8] >> (bit % 8) & 1) out[k] |= static_cast<uint16_t>(1u << b);
            } else {
                if (data[bit / 8] << (bit % 8) & 0x80) out[k] |= static_cast<uint16_t>(1u << (9 - b));
            }
        }
    return out;
}

}  // namespace celpkit::python
