// BLAKE-256, final version: 14 rounds, 32-bit big-endian words, no salt.

#include <bit>
#include <cstring>

#include "crypto/blake_sigma.hpp"
#include "crypto/final_hashes.hpp"

namespace zol::crypto {
namespace {

constexpr std::uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The first digits of pi.
constexpr std::uint32_t kC[16] = {
    0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344, 0xa4093822, 0x299f31d0, 0x082efa98, 0xec4e6c89,
    0x452821e6, 0x38d01377, 0xbe5466cf, 0x34e90c6c, 0xc0ac29b7, 0xc97c50dd, 0x3f84d5b5, 0xb5470917};

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// `counter` is the number of message bits up to and including this block, or 0
// for a block that carries padding only.
void compress(std::uint32_t h[8], const std::uint8_t block[64], std::uint64_t counter) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_be32(block + 4 * i);

    const auto t0 = static_cast<std::uint32_t>(counter);
    const auto t1 = static_cast<std::uint32_t>(counter >> 32);
    std::uint32_t v[16] = {h[0],       h[1],       h[2],       h[3],      h[4],  h[5],
                           h[6],       h[7],       kC[0],      kC[1],     kC[2], kC[3],
                           t0 ^ kC[4], t0 ^ kC[5], t1 ^ kC[6], t1 ^ kC[7]};

    auto g = [&](const std::uint8_t* s, int i, int a, int b, int c, int d) {
        v[a] += v[b] + (m[s[2 * i]] ^ kC[s[2 * i + 1]]);
        v[d] = std::rotr(v[d] ^ v[a], 16);
        v[c] += v[d];
        v[b] = std::rotr(v[b] ^ v[c], 12);
        v[a] += v[b] + (m[s[2 * i + 1]] ^ kC[s[2 * i]]);
        v[d] = std::rotr(v[d] ^ v[a], 8);
        v[c] += v[d];
        v[b] = std::rotr(v[b] ^ v[c], 7);
    };

    for (int r = 0; r < 14; ++r) {
        const std::uint8_t* s = kBlakeSigma[r % 10];
        g(s, 0, 0, 4, 8, 12);
        g(s, 1, 1, 5, 9, 13);
        g(s, 2, 2, 6, 10, 14);
        g(s, 3, 3, 7, 11, 15);
        g(s, 4, 0, 5, 10, 15);
        g(s, 5, 1, 6, 11, 12);
        g(s, 6, 2, 7, 8, 13);
        g(s, 7, 3, 4, 9, 14);
    }
    for (int i = 0; i < 8; ++i)
        h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

// Reads all of the input before it writes the digest, so `in` and `out` may be
// the same buffer.
void hash_extra_blake(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]) {
    std::uint32_t h[8];
    std::memcpy(h, kIv, sizeof h);
    const std::uint64_t total_bits = static_cast<std::uint64_t>(len) * 8;

    std::uint64_t done_bits = 0;
    std::size_t rest = len;
    for (; rest >= 64; rest -= 64, in += 64) {
        done_bits += 512;
        compress(h, in, done_bits);
    }

    // Padding: a 1 bit right after the message, zeros, a 1 bit closing the
    // first 55 bytes of the last block, then the 64-bit bit count.
    std::uint8_t block[64] = {};
    if (rest > 0)
        std::memcpy(block, in, rest);
    block[rest] = 0x80;
    if (rest <= 55) {
        block[55] |= 0x01;
        store_be32(block + 56, static_cast<std::uint32_t>(total_bits >> 32));
        store_be32(block + 60, static_cast<std::uint32_t>(total_bits));
        compress(h, block, rest > 0 ? total_bits : 0);
    } else {
        compress(h, block, total_bits);
        std::memset(block, 0, sizeof block);
        block[55] = 0x01;
        store_be32(block + 56, static_cast<std::uint32_t>(total_bits >> 32));
        store_be32(block + 60, static_cast<std::uint32_t>(total_bits));
        compress(h, block, 0);
    }

    for (int i = 0; i < 8; ++i)
        store_be32(out + 4 * i, h[i]);
}

}  // namespace zol::crypto
