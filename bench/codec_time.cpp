// The codec's own cost, for the front-end benchmark (bench/frontend): the
// library alone encodes and decodes a signal that is already in memory, and
// the audio layer converts 44.1 kHz stereo to the coder's input. Prints one
// JSON object of the best processor times in seconds over the repetitions.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio_input.h"
#include "celpkit/celpkit.h"

namespace {

// Times encoding, decoding and audio file conversion by running each as a callable several times
// and keeping the smallest processor time, which is the one least disturbed by other work. The
// clock counts the processor time of the whole process, so waiting is left out and the work of any
// extra threads is added in. Encoding has to run first, because decoding reads the codewords it
// leaves behind.
template <typename F>
double best(int repetitions, F&& work) {
    double bestTime = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        timespec a{}, b{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
        work();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
        const double t = static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
        if (t < bestTime) bestTime = t;
    }
    return bestTime;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: celpkit_codec_time SIGNAL.raw STEREO44.wav REPETITIONS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    // Joins little-endian byte pairs whatever the host order. Going through unsigned char stops a
    // low byte of 0x80 or more from sign-extending over the high byte: 0x34, 0xFF gives 0xFF34, or
    // -204.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
    const int repetitions = std::atoi(argv[3]);
    // Integer division leaves out a last partial vector.
    const size_t vectors = samples.size() / CELPKIT_VECTOR_SIZE;
    std::vector<uint16_t> codewords(vectors);
    std::vector<int16_t> decoded(vectors * CELPKIT_VECTOR_SIZE);
    celpkit_encoder* encoder = celpkit_encoder_create();
    celpkit_decoder* decoder = celpkit_decoder_create(CELPKIT_POSTFILTER_OFF);
    const double encode = best(repetitions, [&] {
        // Starting afresh inside the timed work makes each repetition encode from the same state.
        celpkit_encoder_init(encoder);
        celpkit_encoder_encode(encoder, samples.data(), vectors, codewords.data());
    });
    const double decode = best(repetitions, [&] {
        celpkit_decoder_init(decoder, CELPKIT_POSTFILTER_OFF);
        celpkit_decoder_decode(decoder, codewords.data(), vectors, decoded.data(), nullptr);
    });
    size_t converted = 0;
    // The time covers reading the file as well as converting it; the sample count is kept for the
    // report.
    const double resample = best(repetitions, [&] { converted = celpkit::audio::readAudioFile(argv[2]).samples.size(); });
    celpkit_encoder_destroy(encoder);
    celpkit_decoder_destroy(decoder);
    std::printf("{\"seconds_of_audio\": %.3f, \"encode\": %.6f, \"decode\": %.6f, \"read_44k_stereo\": %.6f, "
                "\"converted_samples\": %zu}\n",
                samples.size() / 8000.0, encode, decode, resample, converted);
    return 0;
}
