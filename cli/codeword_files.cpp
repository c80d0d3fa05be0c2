// Codeword files: .cw (one codeword per 16-bit little-endian word, the
// dialogue programs' format) and .bit (packed, 10 bits a codeword).
#include <algorithm>

#include "cli.h"

namespace celpkit::cli {

// Converts between codeword files and codewords in memory, and maps option texts and file names to
// the format and bit order used. Both directions settle the format first: packed data goes to the
// audio layer's pack and unpack functions, while 16-bit words are split and joined here, low byte
// first. An unknown option text is a UsageError, bad file content a Failure.
CodewordFormat parseCodewordFormat(const std::string& text) {
    if (text == "auto") return CodewordFormat::Auto;
    if (text == "cw") return CodewordFormat::Cw;
    if (text == "bit") return CodewordFormat::Bit;
    throw UsageError("unknown codeword format \"" + text + "\" (auto, cw or bit)");
}

audio::BitOrder parseBitOrder(const std::string& text) {
    if (text == "msb") return audio::BitOrder::Msb;
    if (text == "lsb") return audio::BitOrder::Lsb;
    throw UsageError("unknown bit order \"" + text + "\" (msb or lsb)");
}

CodewordFormat codewordFormatFor(const std::string& name, CodewordFormat requested) {
    if (requested != CodewordFormat::Auto) return requested;
    const auto dot = name.find_last_of('.');
    const auto slash = name.find_last_of('/');
    // The dot must come after the last slash: "x.BIT" is packed, but "set.bit/x" is not.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = name.substr(dot + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == "bit") return CodewordFormat::Bit;
    }
    return CodewordFormat::Cw;
}

// Auto counts as .cw here, in line with the fallback of codewordFormatFor().
const char* codewordExtension(CodewordFormat format) { return format == CodewordFormat::Bit ? ".bit" : ".cw"; }

std::vector<uint16_t> readCodewords(const std::string& name, const CodewordReading& how) {
    const std::vector<unsigned char> bytes = readAllBytes(name);
    // Packed files return here, so `validate` and the checks below concern 16-bit words alone.
    if (codewordFormatFor(name, how.format) == CodewordFormat::Bit) return audio::unpackCodewords(bytes, how.order);
    if (bytes.size() % 2 != 0)
        throw Failure(quoted(name) + ": odd length (" + std::to_string(bytes.size()) +
                      " bytes), not a file of 16-bit codewords");
    std::vector<uint16_t> codewords(bytes.size() / 2);
    for (size_t i = 0; i < codewords.size(); ++i) {
        // The bytes 34 02 give 0x0234, codeword 564, whatever the byte order of the machine.
        codewords[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        // The message shows the word as signed, so FF FF is reported as -1 rather than 65535.
        if (how.validate && codewords[i] > 1023)
            throw Failure(quoted(name) + ": codeword " + std::to_string(i + 1) + " (counted from 1) is " +
                          std::to_string(static_cast<int16_t>(codewords[i])) + ", outside 0..1023");
    }
    return codewords;
}

std::vector<unsigned char> codewordFileBytes(std::span<const uint16_t> codewords, CodewordFormat format,
                                             audio::BitOrder order) {
    // Auto is not resolved here and would be written as 16-bit words; callers settle it by the
    // file name first.
    if (format == CodewordFormat::Bit) return audio::packCodewords(codewords, order);
    std::vector<unsigned char> bytes(codewords.size() * 2);
    for (size_t i = 0; i < codewords.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(codewords[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(codewords[i] >> 8);
    }
    return bytes;
}

}  // namespace celpkit::cli
