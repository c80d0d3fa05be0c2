// Decodes two (or more) codeword streams at the same time, each on its own
// thread with its own celpkit::Decoder, and checks that each result is byte
// for byte the signal file that cwdecode writes for that stream.
//
//   decode_two_streams CW1 PF1 EXPECTED1 CW2 PF2 EXPECTED2 [CW3 PF3 EXPECTED3 ...]
//
// CWn is a codeword file, PFn the postfilter answer (1 on, 0 off) and
// EXPECTEDn the signal file cwdecode wrote for it. Exit status 0 when all
// match, 1 otherwise.
#include <celpkit/celpkit.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file of 16-bit little-endian values; only whole blocks count.
std::vector<uint16_t> readValues(const std::string& name, bool& ok) {
    std::ifstream in(name, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = static_cast<bool>(in) || in.eof();
    std::vector<uint16_t> values(bytes.size() / (2 * CELPKIT_BLOCK_SIZE) * CELPKIT_BLOCK_SIZE);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return values;
}

struct Stream {
    std::string codewordFile, expectedFile;
    celpkit::Postfilter postfilter = celpkit::Postfilter::Off;
    std::vector<int16_t> samples;  // what the decoder produced, whole blocks only
    bool illegal = false;
    bool readable = true;
};

void decodeStream(Stream& stream) {
    const std::vector<uint16_t> codewords = readValues(stream.codewordFile, stream.readable);
    celpkit::Decoder decoder(stream.postfilter);  // all the state of this stream
    try {
        stream.samples = decoder.decode(codewords);
    } catch (const celpkit::IllegalCodeword& e) {
        // cwdecode stops there too; keep what was decoded before it.
        stream.illegal = true;
        std::vector<uint16_t> before(codewords.begin(), codewords.begin() + static_cast<long>(e.position()));
        stream.samples = celpkit::Decoder(stream.postfilter).decode(before);
    }
    // Like cwdecode, keep only whole blocks of samples.
    stream.samples.resize(stream.samples.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: %s CW1 PF1 EXPECTED1 CW2 PF2 EXPECTED2 [CW3 PF3 EXPECTED3 ...]\n", argv[0]);
        return 1;
    }
    std::vector<Stream> streams(static_cast<size_t>((argc - 1) / 3));
    for (size_t s = 0; s < streams.size(); ++s) {
        streams[s].codewordFile = argv[1 + 3 * s];
        streams[s].postfilter = std::atoi(argv[2 + 3 * s]) == 1 ? celpkit::Postfilter::On : celpkit::Postfilter::Off;
        streams[s].expectedFile = argv[3 + 3 * s];
    }

    std::vector<std::thread> threads;
    for (Stream& stream : streams) threads.emplace_back(decodeStream, std::ref(stream));
    for (std::thread& thread : threads) thread.join();

    int status = 0;
    for (const Stream& stream : streams) {
        bool ok = true;
        const std::vector<uint16_t> expected = readValues(stream.expectedFile, ok);
        const bool same = stream.readable && ok && stream.samples.size() == expected.size() &&
                          std::equal(stream.samples.begin(), stream.samples.end(), expected.begin(),
                                     [](int16_t a, uint16_t b) { return static_cast<uint16_t>(a) == b; });
        std::printf("%s (postfilter %s): %zu samples%s, %s %s\n", stream.codewordFile.c_str(),
                    stream.postfilter == celpkit::Postfilter::On ? "on" : "off", stream.samples.size(),
                    stream.illegal ? " (stopped at an illegal codeword)" : "", same ? "identical to" : "DIFFERENT FROM",
                    stream.expectedFile.c_str());
        if (!same) status = 1;
    }
    return status;
}
