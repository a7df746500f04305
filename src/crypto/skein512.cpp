// Skein-512-256 (Skein 1.3): Threefish-512 with 72 rounds in the UBI chaining
// mode, plain hashing (no key, no tree), 256-bit output.

#include <bit>
#include <cstring>

#include "crypto/crypto_fatal.hpp"
#include "crypto/final_hashes.hpp"

static_assert(std::endian::native == std::endian::little, "words are stored little-endian");

namespace zol::crypto {
namespace {

constexpr std::uint64_t kKeyParity = 0x1bd11bdaa9fc1a22ULL;

constexpr int kRotation[8][4] = {{46, 36, 19, 37}, {33, 27, 14, 42}, {17, 49, 36, 39},
                                 {44, 9, 54, 56},  {39, 30, 34, 24}, {13, 50, 10, 17},
                                 {25, 29, 39, 43}, {8, 35, 56, 22}};

// Word permutation after each round: new word i is old word kPermutation[i].
constexpr int kPermutation[8] = {2, 1, 4, 7, 6, 5, 0, 3};

// Block types and flags in the high tweak word.
constexpr std::uint64_t kTypeConfig = 4;
constexpr std::uint64_t kTypeMessage = 48;
constexpr std::uint64_t kTypeOutput = 63;
constexpr std::uint64_t kFirst = 1ULL << 62;
constexpr std::uint64_t kFinal = 1ULL << 63;

constexpr void threefish512(const std::uint64_t key[8], const std::uint64_t tweak[2],
                            const std::uint64_t plain[8], std::uint64_t out[8]) {
    std::uint64_t k[9] = {};
    k[8] = kKeyParity;
    for (int i = 0; i < 8; ++i) {
        k[i] = key[i];
        k[8] ^= key[i];
    }
    const std::uint64_t t[3] = {tweak[0], tweak[1], tweak[0] ^ tweak[1]};

    auto add_subkey = [&](std::uint64_t x[8], std::uint64_t s) {
        for (std::uint64_t i = 0; i < 8; ++i)
            x[i] += k[(s + i) % 9];
        x[5] += t[s % 3];
        x[6] += t[(s + 1) % 3];
        x[7] += s;
    };

    std::uint64_t x[8] = {};
    for (int i = 0; i < 8; ++i)
        x[i] = plain[i];
    for (std::uint64_t d = 0; d < 72; ++d) {
        if (d % 4 == 0)
            add_subkey(x, d / 4);
        std::uint64_t e[8] = {};
        for (int j = 0; j < 4; ++j) {
            e[2 * j] = x[2 * j] + x[2 * j + 1];
            e[2 * j + 1] = std::rotl(x[2 * j + 1], kRotation[d % 8][j]) ^ e[2 * j];
        }
        for (int i = 0; i < 8; ++i)
            x[i] = e[kPermutation[i]];
    }
    add_subkey(x, 18);
    for (int i = 0; i < 8; ++i)
        out[i] = x[i];
}

// One UBI block: chain = E(chain, tweak, block) ^ block.
constexpr void ubi_block(std::uint64_t chain[8], const std::uint64_t block[8],
                         std::uint64_t position, std::uint64_t flags) {
    const std::uint64_t tweak[2] = {position, flags};
    std::uint64_t out[8] = {};
    threefish512(chain, tweak, block, out);
    for (int i = 0; i < 8; ++i)
        chain[i] = out[i] ^ block[i];
}

// The chaining value after the configuration block for a 256-bit output:
// schema "SHA3", version 1, output length 256 bits, no tree.
constexpr auto kInitialChain = [] {
    struct Chain {
        std::uint64_t words[8];
    } chain{};
    std::uint64_t config[8] = {};
    config[0] = 0x0000000133414853ULL;  // "SHA3" and version 1, little-endian
    config[1] = 256;
    ubi_block(chain.words, config, 32, kFirst | kFinal | (kTypeConfig << 56));
    return chain;
}();

enum SkeinStatus { SKEIN_SUCCESS = 0, SKEIN_FAIL = 1 };

SkeinStatus skein512_hash(int hash_bits, const std::uint8_t* in, std::size_t len,
                          std::uint8_t* out) {
    if (hash_bits != 256)
        return SKEIN_FAIL;

    std::uint64_t chain[8];
    std::memcpy(chain, kInitialChain.words, sizeof chain);

    // Message: every block but the last is a full 64 bytes; the last one (empty
    // for an empty message) is zero-padded and carries the final flag.
    std::uint64_t flags = kFirst | (kTypeMessage << 56);
    std::uint64_t position = 0;
    std::uint64_t block[8];
    while (len > 64) {
        std::memcpy(block, in, 64);
        position += 64;
        ubi_block(chain, block, position, flags);
        flags &= ~kFirst;
        in += 64;
        len -= 64;
    }
    std::memset(block, 0, sizeof block);
    if (len > 0)
        std::memcpy(block, in, len);
    position += len;
    ubi_block(chain, block, position, flags | kFinal);

    // Output: one block holding the counter 0.
    const std::uint64_t counter[8] = {};
    ubi_block(chain, counter, 8, kFirst | kFinal | (kTypeOutput << 56));
    std::memcpy(out, chain, 32);
    return SKEIN_SUCCESS;
}

}  // namespace

void hash_extra_skein(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]) {
    const SkeinStatus r = skein512_hash(256, in, len, out);
    // Only a bad output size fails, and 256 bits is a good one.
    if (SKEIN_SUCCESS != r)
        crypto_fatal("Skein-512 refused a 256-bit hash");
}

}  // namespace zol::crypto
