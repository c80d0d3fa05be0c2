// The seam over the shared audio layer (audio/): the same functions the
// celpkit program calls.
#include "audio_seam.h"

#include "audio_input.h"
#include "codeword_packing.h"

namespace celpkit::python {
namespace {

// Takes the layer's result as a temporary and moves the sample buffer and the format text out of
// it; the plain numbers are copied.
CodecSamples fromLayer(audio::CodecInput&& in) {
    CodecSamples out;
    out.samples = std::move(in.samples);
    out.clipped = in.clipped;
    out.sourceRate = in.sourceRate;
    out.sourceChannels = in.sourceChannels;
    out.sourceFrames = in.sourceFrames;
    out.sourceFormat = std::move(in.sourceFormat);
    return out;
}

audio::BitOrder order(bool lsb) { return lsb ? audio::BitOrder::Lsb : audio::BitOrder::Msb; }

}  // namespace

// This overload and the one for double differ in the sample type alone; scaling to file units is
// left to the layer's matching overload.
CodecSamples toCodecSamples(const int16_t* interleaved, size_t frames, int channels, double rate) {
    return fromLayer(audio::toCodecInput(interleaved, frames, channels, rate));
}

CodecSamples toCodecSamples(const double* interleaved, size_t frames, int channels, double rate) {
    return fromLayer(audio::toCodecInput(interleaved, frames, channels, rate));
}

CodecSamples readAudio(const std::string& path, bool raw) {
    // With raw set the file is read as headerless samples whatever its name; otherwise the layer
    // decides the type itself.
    return fromLayer(audio::readAudioFile(path, raw ? audio::InputType::Raw : audio::InputType::Detect));
}

std::vector<double> resampleMono(const double* mono, size_t count, double fromRate, double toRate) {
    return audio::resample(mono, count, fromRate, toRate);
}

std::vector<uint8_t> packCodewords(const uint16_t* codewords, size_t count, bool lsb) {
    // Pointer and count go to the layer as one braced argument, with the flag turned into its bit
    // order.
    return audio::packCodewords({codewords, count}, order(lsb));
}

std::vector<uint16_t> unpackCodewords(const uint8_t* data, size_t bytes, bool lsb) {
    return audio::unpackCodewords({data, bytes}, order(lsb));
}

}  // namespace celpkit::python
