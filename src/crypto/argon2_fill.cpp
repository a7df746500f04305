/*
 * Hashes the parameters and the key into one digest, expands it into the first two blocks, and
 * then fills the rest of the memory block by block over three passes. Each block mixes its
 * predecessor with an earlier block chosen by the predecessor's first word, so the blocks have to
 * be computed strictly in order.
 */
#include "crypto/argon2_fill.hpp"

#include <bit>
#include <cstring>

#include "crypto/argon2_block.hpp"
#include "crypto/blake2b512.hpp"

namespace zol::crypto::rx {
namespace {

constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kSegment = kArgonBlocks / 4;  // four slices, one lane
constexpr std::uint8_t kSalt[] = {'R', 'a', 'n', 'd', 'o', 'm', 'X', 3};

std::array<std::uint8_t, 4> le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Argon2's variable-length hash, for one 1 KiB block: 32 bytes of each of
// 30 chained Blake2b-512 digests, then the whole 31st.
void first_block(const Digest512& h0, std::uint32_t index, std::uint64_t* block) {
    std::uint8_t out[1024];
    const auto size = le32(1024);
    const auto position = le32(index);
    const auto lane = le32(0);
    Digest512 v = blake2b_512({size, h0, position, lane});
    std::size_t done = 0;
    // Runs for `done` = 0, 32, ..., 928, which is 30 times; at 960 exactly 64 bytes remain for the
    // whole last digest.
    for (; done + 64 < sizeof out; done += 32) {
        std::memcpy(out + done, v.data(), 32);
        v = blake2b_512({v});
    }
    std::memcpy(out + done, v.data(), 64);
    std::memcpy(block, out, sizeof out);
}

// Which earlier block block `index` (in pass `pass`) mixes in, from the
// previous block's first word (Argon2d's data-dependent choice, one lane).
std::uint32_t reference_block(std::uint32_t pass, std::uint32_t index, std::uint64_t word) {
    const std::uint32_t slice = index / kSegment;
    const std::uint32_t in_segment = index % kSegment;
    // Counts the blocks that may be chosen, leaving out the previous one. In the first pass index
    // 2 has an area of 1 and can only pick block 0; later passes offer the three other segments
    // plus what is done of the current one.
    const std::uint64_t area = pass == 0 ? index - 1 : kArgonBlocks - kSegment + in_segment - 1;
    std::uint64_t x = word & 0xffffffffu;
    // Squaring favours small values, and so recent blocks: a word of 2^31 becomes 2^30, a quarter
    // of the area back from its end.
    x = (x * x) >> 32;
    const std::uint64_t relative = area - 1 - ((area * x) >> 32);
    // In later passes the window opens at the segment after the current one, the oldest data; from
    // slice 3 that wraps to block 0.
    const std::uint64_t start = pass == 0 || slice == 3 ? 0 : (slice + 1) * kSegment;
    return static_cast<std::uint32_t>((start + relative) % kArgonBlocks);
}

}  // namespace

void fill_argon2_cache(std::span<const std::uint8_t> key, std::uint64_t* memory, bool avx2) {
    // The order and the 32-bit lengths are part of the hash input; changing any of them changes
    // the whole cache.
    const Digest512 h0 =
        blake2b_512({le32(1), le32(0), le32(kArgonBlocks), le32(kPasses), le32(0x13), le32(0),
                     le32(static_cast<std::uint32_t>(key.size())), key, le32(sizeof kSalt), kSalt,
                     le32(0), le32(0)});
    first_block(h0, 0, memory);
    first_block(h0, 1, memory + kArgonBlockWords);
    const auto block = [memory](std::uint32_t i) {
        return memory + std::size_t{i} * kArgonBlockWords;
    };
    const auto mix = avx2 ? &argon2_block_avx2 : &argon2_block_portable;
    for (std::uint32_t pass = 0; pass < kPasses; ++pass) {
        // Blocks 0 and 1 are already set in the first pass. Later passes rewrite them too, with
        // the last block as predecessor of block 0.
        for (std::uint32_t i = pass == 0 ? 2 : 0; i < kArgonBlocks; ++i) {
            const std::uint64_t* previous = block(i == 0 ? kArgonBlocks - 1 : i - 1);
            const std::uint64_t* reference = block(reference_block(pass, i, previous[0]));
            mix(previous, reference, block(i), pass != 0);
        }
    }
}

}  // namespace zol::crypto::rx
