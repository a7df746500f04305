// Keccak-f[1600] and the sponge of the original Keccak submission
// (pad10*1 without domain bits). Lanes are little-endian 64-bit words, so a
// 200-byte state buffer on x86-64 is the lane array itself.

#include "crypto/keccak.hpp"

#include <bit>
#include <cstring>

#include "crypto/crypto_fatal.hpp"

// Hashes a byte string by mixing it into a 25-lane state and copying the front of that state out
// as the digest. The sponge XORs each full rate-sized block into the leading lanes and permutes,
// then does the same once more for a padded last block. The state is local to each call, so
// nothing carries over between hashes. The state-hash entry point is the sponge asked for all 200
// bytes. Bytes and lanes are exchanged by plain memcpy, which is why a big-endian build is refused
// here.
static_assert(std::endian::native == std::endian::little, "lanes are stored little-endian");

namespace zol::crypto {
namespace {

// One constant per round, indexed from 0; the table's length is what limits the round count in
// keccak_permute.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline std::uint64_t rol(std::uint64_t x, int n) {
    return std::rotl(x, n);
}

// Equals 200 - 2 * 32, the rate a 32-byte output gets. The general formula cannot serve here,
// since 200 - 2 * 200 would wrap around as an unsigned value.
constexpr int kRate200 = 136;  // rate used when the whole state is the output

}  // namespace

// Works in place on lanes indexed x + 5y. A count below 24 runs the first rounds of the schedule,
// and zero or less leaves the state untouched.
void keccak_permute(std::uint64_t st[25], int rounds) {
    if (rounds <= 0)
        return;
    // A larger count would read past the end of kRoundConstants.
    if (rounds > 24)
        rounds = 24;

    std::uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4];
    std::uint64_t a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9];
    std::uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
    std::uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
    std::uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];

    for (int round = 0; round < rounds; ++round) {
        // theta
        const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        // Each d mixes the parities of the two neighbouring columns. All five come from the old
        // lanes, so they must be complete before any lane changes.
        const std::uint64_t d0 = c4 ^ rol(c1, 1);
        const std::uint64_t d1 = c0 ^ rol(c2, 1);
        const std::uint64_t d2 = c1 ^ rol(c3, 1);
        const std::uint64_t d3 = c2 ^ rol(c4, 1);
        const std::uint64_t d4 = c3 ^ rol(c0, 1);

        // rho and pi: lane (x, y) moves to (y, 2x + 3y) rotated by its offset
        const std::uint64_t b00 = a00 ^ d0;
        // For example, a01 is (1, 0) and moves to (0, 2), which is lane 0 + 5 * 2 = 10.
        const std::uint64_t b10 = rol(a01 ^ d1, 1);
        const std::uint64_t b20 = rol(a02 ^ d2, 62);
        const std::uint64_t b05 = rol(a03 ^ d3, 28);
        const std::uint64_t b15 = rol(a04 ^ d4, 27);
        const std::uint64_t b16 = rol(a05 ^ d0, 36);
        const std::uint64_t b01 = rol(a06 ^ d1, 44);
        const std::uint64_t b11 = rol(a07 ^ d2, 6);
        const std::uint64_t b21 = rol(a08 ^ d3, 55);
        const std::uint64_t b06 = rol(a09 ^ d4, 20);
        const std::uint64_t b07 = rol(a10 ^ d0, 3);
        const std::uint64_t b17 = rol(a11 ^ d1, 10);
        const std::uint64_t b02 = rol(a12 ^ d2, 43);
        const std::uint64_t b12 = rol(a13 ^ d3, 25);
        const std::uint64_t b22 = rol(a14 ^ d4, 39);
        const std::uint64_t b23 = rol(a15 ^ d0, 41);
        const std::uint64_t b08 = rol(a16 ^ d1, 45);
        const std::uint64_t b18 = rol(a17 ^ d2, 15);
        const std::uint64_t b03 = rol(a18 ^ d3, 21);
        const std::uint64_t b13 = rol(a19 ^ d4, 8);
        const std::uint64_t b14 = rol(a20 ^ d0, 18);
        const std::uint64_t b24 = rol(a21 ^ d1, 2);
        const std::uint64_t b09 = rol(a22 ^ d2, 61);
        const std::uint64_t b19 = rol(a23 ^ d3, 56);
        const std::uint64_t b04 = rol(a24 ^ d4, 14);

        // chi and iota
        a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
        // Chi reads only the b lanes, so overwriting the a lanes in order cannot disturb later
        // lines of the same row.
        a01 = b01 ^ (~b02 & b03);
        a02 = b02 ^ (~b03 & b04);
        a03 = b03 ^ (~b04 & b00);
        a04 = b04 ^ (~b00 & b01);
        a05 = b05 ^ (~b06 & b07);
        a06 = b06 ^ (~b07 & b08);
        a07 = b07 ^ (~b08 & b09);
        a08 = b08 ^ (~b09 & b05);
        a09 = b09 ^ (~b05 & b06);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
    }

    st[0] = a00, st[1] = a01, st[2] = a02, st[3] = a03, st[4] = a04;
    st[5] = a05, st[6] = a06, st[7] = a07, st[8] = a08, st[9] = a09;
    st[10] = a10, st[11] = a11, st[12] = a12, st[13] = a13, st[14] = a14;
    st[15] = a15, st[16] = a16, st[17] = a17, st[18] = a18, st[19] = a19;
    st[20] = a20, st[21] = a21, st[22] = a22, st[23] = a23, st[24] = a24;
}

void keccak_sponge(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out, int out_len) {
    // All checks come before any work: an output length of 100 would give a
    // rate of 0 and the absorbing loop would never end.
    if (out_len <= 0 || (out_len > 100 && out_len != 200) || out_len % 8 != 0) {
        crypto_fatal("Bad keccak use");
    }
    // Accepted lengths are multiples of 8 from 8 to 96, plus 200, so the rate is a whole number of
    // lanes: 32 gives 136, 96 gives 8.
    const std::size_t rate =
        out_len == 200 ? kRate200 : 200 - 2 * static_cast<std::size_t>(out_len);
    const std::size_t rate_lanes = rate / 8;

    std::uint64_t st[25] = {};
    // Input that is an exact multiple of the rate leaves in_len at 0, and the last block is then
    // padding alone.
    for (; in_len >= rate; in_len -= rate, in += rate) {
        for (std::size_t i = 0; i < rate_lanes; ++i) {
            std::uint64_t lane;
            // The copy lets the input start at any alignment.
            std::memcpy(&lane, in + 8 * i, 8);
            st[i] ^= lane;
        }
        keccak_permute(st, 24);
    }

    // The block buffer holds a whole state so that every accepted rate fits,
    // including the ones above 144 bytes that small outputs produce.
    alignas(8) std::uint8_t block[200] = {};
    if (in_len > 0)
        std::memcpy(block, in, in_len);
    block[in_len] = 0x01;
    // OR rather than assignment, because with in_len == rate - 1 both padding marks share this
    // byte, giving 0x81.
    block[rate - 1] |= 0x80;
    for (std::size_t i = 0; i < rate_lanes; ++i) {
        std::uint64_t lane;
        std::memcpy(&lane, block + 8 * i, 8);
        st[i] ^= lane;
    }
    keccak_permute(st, 24);

    // There is a single squeeze: the output comes straight from the state, even at 200 bytes,
    // where it is longer than the rate.
    std::memcpy(out, st, static_cast<std::size_t>(out_len));
}

void keccak_state_hash(std::uint8_t state[200], const std::uint8_t* in, std::size_t in_len) {
    // The sponge writes its output only after reading all input, so the input may lie inside the
    // state buffer.
    keccak_sponge(in, in_len, state, 200);
}

}  // namespace zol::crypto
