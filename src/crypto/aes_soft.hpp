/*
 * Computes the AES S-box and four lookup tables at compile time from arithmetic in GF(2^8), so
 * that a round at run time is only table reads and XORs. The field helpers feed the S-box, and the
 * S-box feeds the tables used by `round`; the key schedule needs the S-box alone. Its round keys
 * have the same column layout as a block and go straight into `round`. Loading and storing copy
 * raw bytes, so the column words hold only on a little-endian host.
 */
#pragma once
// Table-driven AES encryption round and the AES-256 key schedule, for
// processors without the AES instructions. Column words are little-endian:
// byte 4c + r of a block is row r of column c.

#include <array>
#include <cstdint>
#include <cstring>

namespace zol::crypto::aes {

namespace detail {

// Multiplies by 2 in the field: when the top bit is shifted out, 0x1B folds it back, so 0x80
// becomes 0x1B.
constexpr std::uint8_t xtime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t p = 0;
    while (b != 0) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

constexpr std::uint8_t gf_inverse(std::uint8_t x) {
    if (x == 0)
        return 0;
    // x^254 = x^-1 in GF(2^8).
    std::uint8_t result = 1;
    // 254 is 11111110 in binary, so the first pass only squares and the seven later ones also
    // multiply into `result`.
    std::uint8_t base = x;
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1)
            result = gf_mul(result, base);
        base = gf_mul(base, base);
    }
    return result;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::array<std::uint8_t, 256> make_sbox() {
    std::array<std::uint8_t, 256> box{};
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t b = gf_inverse(static_cast<std::uint8_t>(i));
        // For i = 1 the inverse is 1, its rotations XOR to 0x1F, and 0x1F ^ 0x63 gives 0x7C.
        box[i] = static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^
                                           rotl8(b, 4) ^ 0x63);
    }
    return box;
}

constexpr std::uint32_t rotl32(std::uint32_t x, int n) {
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// Table t: SubBytes of the byte in row t, spread over the column by MixColumns.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_tables(
    const std::array<std::uint8_t, 256>& sbox) {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t s = sbox[i];
        // From the low byte up the word holds 2s, s, s, 3s. For s = 0x63 that is 0xA56363C6; row t
        // uses the same word rotated by 8t bits.
        const std::uint32_t t0 = std::uint32_t{gf_mul(s, 2)} | (std::uint32_t{s} << 8) |
                                 (std::uint32_t{s} << 16) | (std::uint32_t{gf_mul(s, 3)} << 24);
        for (int t = 0; t < 4; ++t)
            tables[t][i] = rotl32(t0, 8 * t);
    }
    return tables;
}

}  // namespace detail

inline constexpr std::array<std::uint8_t, 256> kSbox = detail::make_sbox();
inline constexpr std::array<std::array<std::uint32_t, 256>, 4> kEncTables =
    detail::make_tables(kSbox);

static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED);
static_assert(kEncTables[0][0x00] == 0xA56363C6u);

using Block = std::array<std::uint32_t, 4>;

// SubBytes, ShiftRows, MixColumns, AddRoundKey.
inline Block round(const Block& s, const Block& key) {
    const auto& t = kEncTables;
    Block out;
    for (int c = 0; c < 4; ++c) {
        // ShiftRows happens in the indexing: row r of column c is read from column c + r, and `&
        // 3` wraps it, so row 1 of column 3 comes from column 0.
        out[c] = t[0][s[c] & 0xFF] ^ t[1][(s[(c + 1) & 3] >> 8) & 0xFF] ^
                 t[2][(s[(c + 2) & 3] >> 16) & 0xFF] ^ t[3][s[(c + 3) & 3] >> 24] ^ key[c];
    }
    return out;
}

inline Block load_block(const void* p) {
    Block b;
    std::memcpy(b.data(), p, 16);
    return b;
}

inline void store_block(void* p, const Block& b) {
    std::memcpy(p, b.data(), 16);
}

inline std::uint32_t sub_word(std::uint32_t w) {
    return std::uint32_t{kSbox[w & 0xFF]} | (std::uint32_t{kSbox[(w >> 8) & 0xFF]} << 8) |
           (std::uint32_t{kSbox[(w >> 16) & 0xFF]} << 16) | (std::uint32_t{kSbox[w >> 24]} << 24);
}

// The first ten round keys of the AES-256 expansion of a 32-byte key.
inline std::array<Block, 10> expand_key_256(const std::uint8_t key[32]) {
    std::uint32_t w[40];
    std::memcpy(w, key, 32);
    std::uint32_t rcon = 0x01;
    for (int i = 8; i < 40; ++i) {
        std::uint32_t temp = w[i - 1];
        if (i % 8 == 0) {
            // With row 0 in the low byte, rotating right by 8 moves each byte up one row, and
            // `rcon` lands in row 0. It is used at i = 8, 16, 24 and 32 as 1, 2, 4 and 8, so it
            // needs no field reduction.
            temp = sub_word((temp >> 8) | (temp << 24)) ^ rcon;
            rcon <<= 1;
        } else if (i % 8 == 4) {
            temp = sub_word(temp);
        }
        w[i] = w[i - 8] ^ temp;
    }
    std::array<Block, 10> keys;
    for (int k = 0; k < 10; ++k)
        keys[k] = {w[4 * k], w[4 * k + 1], w[4 * k + 2], w[4 * k + 3]};
    return keys;
}

}  // namespace zol::crypto::aes
