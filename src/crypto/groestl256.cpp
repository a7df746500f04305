// Grostl-256, final (tweaked) version: 512-bit permutations P and Q with 10
// rounds each, Q with complemented round constants, output transformation and
// truncation to the last 256 bits.
//
// The 64-byte state is kept as eight 64-bit columns; byte i of a column
// (row i) is bits 8i..8i+7, which matches the byte order of the message on a
// little-endian machine. SubBytes and MixBytes are merged into eight tables of
// 256 columns, built at compile time.

#include <array>
#include <bit>
#include <cstring>

#include "crypto/final_hashes.hpp"

static_assert(std::endian::native == std::endian::little, "columns are stored little-endian");

namespace zol::crypto {
namespace {

constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

constexpr std::uint8_t gf_mul(std::uint8_t a, int factor) {
    std::uint8_t result = 0;
    for (; factor != 0; factor >>= 1) {
        if (factor & 1)
            result ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    }
    return result;
}

// MixBytes multiplies each column by circ(02, 02, 03, 04, 05, 03, 05, 07):
// output row i = sum over k of kMix[(k - i) mod 8] * row k.
constexpr int kMix[8] = {2, 2, 3, 4, 5, 3, 5, 7};

// kTable[k][x]: the contribution of input row k holding S(x) to every output row.
constexpr auto kTable = [] {
    std::array<std::array<std::uint64_t, 256>, 8> table{};
    for (int k = 0; k < 8; ++k) {
        for (int x = 0; x < 256; ++x) {
            std::uint64_t column = 0;
            for (int i = 0; i < 8; ++i) {
                const std::uint8_t coefficient = gf_mul(kSbox[x], kMix[(k - i + 8) % 8]);
                column |= std::uint64_t{coefficient} << (8 * i);
            }
            table[k][x] = column;
        }
    }
    return table;
}();

// ShiftBytes: row i moves left by kShiftP[i] (P) or kShiftQ[i] (Q) columns.
constexpr int kShiftP[8] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int kShiftQ[8] = {1, 3, 5, 7, 0, 2, 4, 6};

inline std::uint8_t row_byte(std::uint64_t column, int row) {
    return static_cast<std::uint8_t>(column >> (8 * row));
}

// One round after AddRoundConstant: SubBytes, ShiftBytes and MixBytes.
inline void sub_shift_mix(const std::uint64_t in[8], std::uint64_t out[8], const int shift[8]) {
    for (int j = 0; j < 8; ++j) {
        std::uint64_t column = 0;
        for (int k = 0; k < 8; ++k)
            column ^= kTable[k][row_byte(in[(j + shift[k]) % 8], k)];
        out[j] = column;
    }
}

void permute_p(std::uint64_t x[8]) {
    std::uint64_t t[8];
    for (std::uint64_t round = 0; round < 10; ++round) {
        for (std::uint64_t j = 0; j < 8; ++j)
            x[j] ^= (j << 4) ^ round;  // row 0 only
        sub_shift_mix(x, t, kShiftP);
        std::memcpy(x, t, sizeof t);
    }
}

void permute_q(std::uint64_t x[8]) {
    std::uint64_t t[8];
    for (std::uint64_t round = 0; round < 10; ++round) {
        // Every byte complemented; row 7 also gets the column and round numbers.
        for (std::uint64_t j = 0; j < 8; ++j)
            x[j] ^= ~(((j << 4) ^ round) << 56);
        sub_shift_mix(x, t, kShiftQ);
        std::memcpy(x, t, sizeof t);
    }
}

// h = P(h ^ m) ^ Q(m) ^ h
void compress(std::uint64_t h[8], const std::uint8_t block[64]) {
    std::uint64_t m[8], p[8];
    std::memcpy(m, block, sizeof m);
    for (int j = 0; j < 8; ++j)
        p[j] = h[j] ^ m[j];
    permute_p(p);
    permute_q(m);
    for (int j = 0; j < 8; ++j)
        h[j] ^= p[j] ^ m[j];
}

}  // namespace

void hash_extra_groestl(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]) {
    // Initial value: the digest size in bits, 256, as the last bytes of the state.
    std::uint64_t h[8] = {};
    h[7] = std::uint64_t{0x01} << 48;

    std::uint64_t blocks = 0;
    std::size_t rest = len;
    for (; rest >= 64; rest -= 64, in += 64, ++blocks)
        compress(h, in);

    // Padding: a 1 bit, zeros, and the 64-bit big-endian count of all blocks
    // including the padding, so that the total is a whole number of blocks.
    std::uint8_t block[64] = {};
    if (rest > 0)
        std::memcpy(block, in, rest);
    block[rest] = 0x80;
    const std::uint64_t total_blocks = blocks + (rest <= 55 ? 1 : 2);
    if (rest > 55) {
        compress(h, block);
        std::memset(block, 0, sizeof block);
    }
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<std::uint8_t>(total_blocks >> (56 - 8 * i));
    compress(h, block);

    // Output transformation: P(h) ^ h, keep the last 256 bits.
    std::uint64_t p[8];
    std::memcpy(p, h, sizeof p);
    permute_p(p);
    for (int j = 0; j < 8; ++j)
        p[j] ^= h[j];
    std::memcpy(out, p + 4, 32);
}

}  // namespace zol::crypto
