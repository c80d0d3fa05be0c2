// The audio layer on arbitrary bytes: any input is either read or refused
// with a message, never a crash; what is read is consistent; and packed
// codewords unpack, pack and unpack again to the same values.
//
// Input: the bytes of a would-be audio file. Seeds (corpus/audio_input):
// tiny WAV, FLAC and AIFF files made with sox from the first 100 samples of
// tests/fixtures/speech.raw, whole and cut short, and a FLAC header that
// claims billions of frames (a finding of this harness: room for them was
// reserved up front).
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_input.h"
#include "codeword_packing.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace celpkit::audio;
    const std::span<const unsigned char> bytes(data, size);
    try {
        const CodecInput input = readAudioBytes(bytes, "fuzz-input");
        FUZZ_CHECK(input.sourceChannels >= 1, "channels");
        FUZZ_CHECK(input.clipped <= input.samples.size(), "more samples clipped than there are");
        if (input.sourceRate == 8000)
            FUZZ_CHECK(input.samples.size() == input.sourceFrames, "8 kHz input not one sample per frame");
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::string(e.what()).find("fuzz-input") != std::string::npos, "message without the name");
    } catch (const std::invalid_argument&) {
        // a sample rate libsamplerate cannot convert from
    }
    const CodecInput raw = readAudioBytes(bytes, "fuzz-input", InputType::Raw);
    FUZZ_CHECK(raw.samples.size() == size / 2, "raw samples");

    for (BitOrder order : {BitOrder::Msb, BitOrder::Lsb}) {
        const std::vector<uint16_t> codewords = unpackCodewords(bytes, order);
        FUZZ_CHECK(codewords.size() == size * 8 / 10, "unpacked count");
        const std::vector<uint8_t> packed = packCodewords(codewords, order);
        FUZZ_CHECK(packed.size() == packedSize(codewords.size()) && packed.size() <= size, "packed size");
        FUZZ_CHECK(unpackCodewords(packed, order) == codewords, "pack and unpack differ");
    }
    return 0;
}
