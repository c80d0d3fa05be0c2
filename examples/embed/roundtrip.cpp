// roundtrip: codes a signal file, decodes the codewords with the postfilter
// into another signal file and prints the WSNR, through the C++ layer.
//
//   roundtrip IN.raw OUT.raw
#include <celpkit/celpkit.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: roundtrip IN.raw OUT.raw\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<int16_t> signal(bytes.size() / 2);
    for (size_t i = 0; i < signal.size(); ++i)  // little-endian 16-bit samples
        signal[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);

    try {
        celpkit::Encoder encoder;  // one object per stream, all its state inside
        celpkit::Decoder decoder(celpkit::Postfilter::On);
        celpkit::Scorer scorer;

        const std::vector<uint16_t> codewords = encoder.encode(signal);  // one per whole vector
        const std::vector<int16_t> decoded = decoder.decode(codewords);
        scorer.score(signal, codewords);

        std::ofstream out(argv[2], std::ios::binary);
        for (int16_t s : decoded) out.put(static_cast<char>(s & 0xff)).put(static_cast<char>((s >> 8) & 0xff));
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot write\n", argv[2]);
            return 1;
        }
        const celpkit::WsnrResult wsnr = scorer.result();
        std::printf("%zu vectors coded, %llu counted, WSNR %.2f dB\n", codewords.size(),
                    static_cast<unsigned long long>(wsnr.counted), wsnr.wsnrDb);
    } catch (const celpkit::Error& e) {  // celpkit::IllegalCodeword also says where
        std::fprintf(stderr, "celpkit: %s\n", e.what());
        return 1;
    }
    return 0;
}
