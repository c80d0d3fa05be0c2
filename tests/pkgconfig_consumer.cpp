// A one-file program built against the installed celpkit with nothing but
//   c++ -std=c++20 pkgconfig_consumer.cpp $(pkg-config --cflags --libs celpkit)
// It uses both libraries: the block files of the io layer and the decoder and
// scorer of the embedding API.
//
//   pkgconfig_consumer SIGNAL CODEWORDS OUTPUT
//
// writes OUTPUT as `cwdecode` does with the postfilter on (CODEWORDS in,
// answer 1) and prints the result line of `wsnrmeter` for SIGNAL and
// CODEWORDS.
#include <celpkit/blockfile.h>
#include <celpkit/celpkit.h>
#include <celpkit/console.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SIGNAL CODEWORDS OUTPUT\n", argv[0]);
        return 1;
    }
    try {
        // Decode, block file in, block file out.
        {
            celpkit::BlockFile in, out;
            celpkit::openBlockFile(in, 101, argv[2], celpkit::kOpenRead);
            celpkit::openBlockFile(out, 102, argv[3], celpkit::kOpenWrite);
            celpkit::Decoder decoder;
            celpkit::decoderInit(decoder, 1);
            int32_t endFlag = 0, codeword = 0;
            int16_t samples[celpkit::kVectorSize];
            for (;;) {
                celpkit::readBlockValue(in, codeword, endFlag);
                if (endFlag == 1) break;
                if (celpkit::decodeCodeword(decoder, codeword, samples) != celpkit::DecodeResult::Ok) break;
                for (int16_t s : samples) celpkit::writeBlockValue(out, s);
            }
            celpkit::closeBlockFile(in);
            celpkit::closeBlockFile(out);
        }
        // Score, both files read in step, one vector and one codeword at a time.
        celpkit::BlockFile signal, codewords;
        celpkit::openBlockFile(signal, 101, argv[1], celpkit::kOpenRead);
        celpkit::openBlockFile(codewords, 102, argv[2], celpkit::kOpenRead);
        celpkit::Scorer scorer;
        celpkit::scorerInit(scorer);
        int32_t endFlag = 0;
        for (;;) {
            int16_t vector[celpkit::kVectorSize];
            int32_t value = 0;
            for (int16_t& s : vector) {
                celpkit::readBlockValue(signal, value, endFlag);
                if (endFlag == 1) break;
                s = static_cast<int16_t>(value);
            }
            if (endFlag == 1) break;
            celpkit::readBlockValue(codewords, value, endFlag);
            if (endFlag == 1) break;
            if (celpkit::scoreVector(scorer, vector, value) != celpkit::DecodeResult::Ok) {
                std::printf("Illegal codeword encountered\n");
                return 0;
            }
        }
        int32_t count;
        float wsnr;
        celpkit::scorerResult(scorer, count, wsnr);
        celpkit::writeListLine({count, " segments above threshold, WSNR =", wsnr});
    } catch (const celpkit::FatalError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
