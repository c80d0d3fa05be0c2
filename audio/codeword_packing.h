// The packed codeword format (.bit): exactly 10 bits a codeword, 16 kbit/s.
// Four codewords fill five octets. In the usual order (Msb) the bit stream
// runs from the most significant bit of the first octet on, each codeword
// with its most significant bit first. In the other order (Lsb) the stream
// runs from the least significant bit of the first octet on, each codeword
// with its least significant bit first (the five octets of a group hold
// cw0 | cw1 << 10 | cw2 << 20 | cw3 << 30 as a little-endian 40-bit number).
// A last group of one to three codewords is padded with zero bits to whole
// octets (2, 3 or 4 octets), so that a file of n octets holds
// floor(8 n / 10) codewords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace celpkit::audio {

enum class BitOrder { Msb, Lsb };

// Octets needed for `count` codewords.
size_t packedSize(size_t count);
// Codewords held by `bytes` octets.
size_t unpackedCount(size_t bytes);

// Packs codewords 0..1023; throws std::invalid_argument naming the position
// (from 1) of a larger value.
std::vector<uint8_t> packCodewords(std::span<const uint16_t> codewords, BitOrder order = BitOrder::Msb);
std::vector<uint16_t> unpackCodewords(std::span<const uint8_t> bytes, BitOrder order = BitOrder::Msb);

}  // namespace celpkit::audio
