// Packing and unpacking of 10-bit codewords, one group of four codewords
// (40 bits, five octets) at a time.
#include "codeword_packing.h"

#include <stdexcept>
#include <string>

namespace celpkit::audio {

// Moves 10-bit values into contiguous octets and back through a 64-bit accumulator, one group at a
// time. Both directions find group g at octet g / 4 * 5 and must be given the same BitOrder to
// undo each other. The size rounds up and the count rounds down, which still matches: 3 codewords
// take 30 bits, so 4 octets, and 32 / 10 gives 3 again.
size_t packedSize(size_t count) { return (count * 10 + 7) / 8; }
size_t unpackedCount(size_t bytes) { return bytes * 8 / 10; }

std::vector<uint8_t> packCodewords(std::span<const uint16_t> codewords, BitOrder order) {
    std::vector<uint8_t> out(packedSize(codewords.size()));
    for (size_t g = 0; g < codewords.size(); g += 4) {
        const size_t n = std::min<size_t>(4, codewords.size() - g);
        uint64_t group = 0;  // 40 bits: in stream order from bit 39 (Msb) or bit 0 (Lsb)
        for (size_t k = 0; k < n; ++k) {
            const uint16_t cw = codewords[g + k];
            // Checked before the shift, since bits above the tenth would run into the neighbouring
            // codeword.
            if (cw > 1023)
                throw std::invalid_argument("codeword " + std::to_string(g + k + 1) + " is " + std::to_string(cw) +
                                            ", above 1023");
            // A first codeword of 1 sets bit 30 in Msb order, giving octets 0x00 0x40, and bit 0
            // in Lsb order, giving 0x01 0x00.
            if (order == BitOrder::Msb)
                group |= static_cast<uint64_t>(cw) << (30 - 10 * k);
            else
                group |= static_cast<uint64_t>(cw) << (10 * k);
        }
        // A short last group writes only the octets it needs, so it ends exactly at the end of
        // out: 5 codewords fill 5 + 2 = 7.
        const size_t octets = packedSize(n);
        uint8_t* dst = out.data() + g / 4 * 5;
        for (size_t i = 0; i < octets; ++i)
            dst[i] = order == BitOrder::Msb ? static_cast<uint8_t>(group >> (32 - 8 * i))
                                            : static_cast<uint8_t>(group >> (8 * i));
    }
    return out;
}

std::vector<uint16_t> unpackCodewords(std::span<const uint8_t> bytes, BitOrder order) {
    const size_t count = unpackedCount(bytes.size());
    std::vector<uint16_t> out(count);
    for (size_t g = 0; g < count; g += 4) {
        const size_t n = std::min<size_t>(4, count - g);
        const size_t first = g / 4 * 5;
        // Bits left over after the last whole codeword are ignored, whatever their value: 6 octets
        // give 4 codewords and the sixth is not read.
        const size_t octets = std::min<size_t>(5, bytes.size() - first);
        uint64_t group = 0;
        for (size_t i = 0; i < octets; ++i)
            group |= order == BitOrder::Msb ? static_cast<uint64_t>(bytes[first + i]) << (32 - 8 * i)
                                            : static_cast<uint64_t>(bytes[first + i]) << (8 * i);
        for (size_t k = 0; k < n; ++k)
            out[g + k] = order == BitOrder::Msb ? static_cast<uint16_t>((group >> (30 - 10 * k)) & 1023u)
                                                : static_cast<uint16_t>((group >> (10 * k)) & 1023u);
    }
    return out;
}

}  // namespace celpkit::audio
