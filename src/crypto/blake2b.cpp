/*
 * Computes an unkeyed BLAKE2b digest of several byte ranges as if they were joined into one
 * message. Input gathers in a 128-byte buffer that is compressed when more data arrives, so the
 * final block is still waiting when the input ends and can be padded and flagged. Words are copied
 * to and from memory unchanged, which relies on a little-endian host.
 */
#include "crypto/blake2b.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/blake_sigma.hpp"

namespace zol::crypto {

namespace {

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

constexpr std::size_t kBlock = 128;

inline std::uint64_t rotr(std::uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// `h` must be set before the first compression. Bytes of `block` past `filled` are undefined or
// left from an earlier block.
struct State {
    std::array<std::uint64_t, 8> h;
    std::uint64_t counter = 0;  // bytes compressed so far (inputs stay far below 2^64)
    std::uint8_t block[kBlock];
    std::size_t filled = 0;

    // `counter` must already include the bytes of this block, without padding, when this is
    // called.
    void compress(bool last) {
        std::uint64_t m[16];
        std::memcpy(m, block, kBlock);
        std::uint64_t v[16];
        for (int i = 0; i < 8; ++i) {
            v[i] = h[i];
            v[i + 8] = kIv[i];
        }
        v[12] ^= counter;
        if (last)
            v[14] = ~v[14];
        const auto g = [&v, &m](int a, int b, int c, int d, std::uint8_t x, std::uint8_t y) {
            v[a] = v[a] + v[b] + m[x];
            v[d] = rotr(v[d] ^ v[a], 32);
            v[c] = v[c] + v[d];
            v[b] = rotr(v[b] ^ v[c], 24);
            v[a] = v[a] + v[b] + m[y];
            v[d] = rotr(v[d] ^ v[a], 16);
            v[c] = v[c] + v[d];
            v[b] = rotr(v[b] ^ v[c], 63);
        };
        for (int round = 0; round < 12; ++round) {
            // The schedule has ten rows, so rounds 10 and 11 use rows 0 and 1 again.
            const std::uint8_t* s = kBlakeSigma[round % 10];
            g(0, 4, 8, 12, s[0], s[1]);
            g(1, 5, 9, 13, s[2], s[3]);
            g(2, 6, 10, 14, s[4], s[5]);
            g(3, 7, 11, 15, s[6], s[7]);
            g(0, 5, 10, 15, s[8], s[9]);
            g(1, 6, 11, 12, s[10], s[11]);
            g(2, 7, 8, 13, s[12], s[13]);
            g(3, 4, 9, 14, s[14], s[15]);
        }
        for (int i = 0; i < 8; ++i)
            h[i] ^= v[i] ^ v[i + 8];
    }

    void update(std::span<const std::uint8_t> data) {
        for (std::size_t at = 0; at < data.size();) {
            // The last block is compressed only by finish(), with its flag.
            if (filled == kBlock) {
                counter += kBlock;
                compress(false);
                filled = 0;
            }
            // With 100 bytes buffered and 50 arriving, 28 are taken first, the full block is
            // compressed, and the other 22 start the next one.
            const std::size_t take = std::min(kBlock - filled, data.size() - at);
            std::memcpy(block + filled, data.data() + at, take);
            filled += take;
            at += take;
        }
    }
};

}  // namespace

void blake2b(std::span<std::uint8_t> out,
             std::initializer_list<std::span<const std::uint8_t>> parts) {
    State s;
    s.h = kIv;
    // Mixes in the digest length, with no key and sequential mode; 32 bytes give 0x01010020. A
    // short digest is therefore not a prefix of a longer one. `out` may hold at most 64 bytes.
    s.h[0] ^= 0x01010000ULL ^ out.size();
    for (const auto& part : parts)
        s.update(part);
    // Clears stale bytes behind the message. An empty message still compresses one block of zeros
    // with a counter of 0.
    std::memset(s.block + s.filled, 0, kBlock - s.filled);
    s.counter += s.filled;
    s.compress(true);
    std::uint8_t digest[64];
    std::memcpy(digest, s.h.data(), sizeof digest);
    std::memcpy(out.data(), digest, out.size());
}

}  // namespace zol::crypto
