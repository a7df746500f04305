// Keccak and the four final hashes against the published known-answer files.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/final_hashes.hpp"
#include "crypto/keccak.hpp"
#include "utils/hex.hpp"
#include "vector_file.hpp"

namespace zol::crypto {
namespace {

// Decodes published messages from hex rows, hashes them and compares the digests as hex text. A
// row goes from the vector file through bytes_of to a hash, and hex_of turns the digest back into
// text for comparison with the row's second field. The remaining Keccak tests build their own
// input and compare it with a permutation run on a state laid out by hand. bytes_of takes a lone
// dash as the empty message and throws on bad hex, which fails the running test.
std::vector<std::uint8_t> bytes_of(const std::string& field) {
    if (field == "-")
        return {};
    auto bytes = from_hex(field);
    if (!bytes)
        throw std::runtime_error("bad hex in a vector file: " + field);
    return *bytes;
}

std::string hex_of(const std::uint8_t* data, std::size_t size) {
    return to_hex({data, size});
}

// Fixes the output length at 32 bytes, an argument FinalHash has no place for, so that the sponge
// fits in the table beside the other hashes.
void keccak256(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]) {
    keccak_sponge(in, len, out, 32);
}

struct DigestFile {
    const char* file;
    FinalHash hash;
};

TEST(FinalHashes, MatchPublishedDigests) {
    const DigestFile files[] = {{"keccak256.txt", keccak256},
                                {"blake256.txt", hash_extra_blake},
                                {"groestl256.txt", hash_extra_groestl},
                                {"jh256.txt", hash_extra_jh},
                                {"skein512_256.txt", hash_extra_skein}};
    for (const auto& [file, hash] : files) {
        const auto rows = test::read_vector_file(file);
        // Without a lower limit, an empty or cut-off file would pass with few or no digests
        // compared.
        ASSERT_GE(rows.size(), 18u) << file;
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 2u) << file;
            const auto message = bytes_of(row[0]);
            std::uint8_t digest[32];
            hash(message.data(), message.size(), digest);
            EXPECT_EQ(hex_of(digest, 32), row[1]) << file << ", " << message.size() << " bytes";
        }
    }
}

// The CryptoNight-R generator refills its random bytes by hashing them in place.
TEST(FinalHashes, BlakeWorksInPlace) {
    for (const auto& row : test::read_vector_file("blake256.txt")) {
        auto buffer = bytes_of(row[0]);
        // The digest overwrites the message, so the two must be equally long. The first such row
        // decides the test; running out of rows is a failure, not a silent pass.
        if (buffer.size() != 32)
            continue;
        hash_extra_blake(buffer.data(), buffer.size(), buffer.data());
        EXPECT_EQ(hex_of(buffer.data(), 32), row[1]);
        return;
    }
    FAIL() << "blake256.txt has no 32-byte message";
}

TEST(Keccak, PermutationMatchesIntermediateValues) {
    for (const auto& row : test::read_vector_file("keccakf1600.txt")) {
        auto state = bytes_of(row[0]);
        ASSERT_EQ(state.size(), 200u);
        std::uint64_t lanes[25];
        // Bytes are copied without swapping, so the lanes take the host's byte order,
        // little-endian on x86.
        std::memcpy(lanes, state.data(), 200);
        keccak_permute(lanes, 24);
        EXPECT_EQ(hex_of(reinterpret_cast<const std::uint8_t*>(lanes), 200), row[1]);
    }
}

TEST(Keccak, RoundCountBounds) {
    std::uint64_t lanes[25];
    for (int i = 0; i < 25; ++i)
        lanes[i] = 0x0123456789abcdefULL * (i + 1);
    std::uint64_t original[25];
    std::memcpy(original, lanes, sizeof lanes);

    // These counts must leave the lanes as they were, also because the 25-round run below starts
    // from them.
    for (int rounds : {0, -1, -24}) {
        keccak_permute(lanes, rounds);
        EXPECT_EQ(std::memcmp(lanes, original, sizeof lanes), 0) << rounds << " rounds";
    }

    // More than 24 rounds runs the standard 24: there are no further constants.
    std::uint64_t full[25];
    std::memcpy(full, original, sizeof full);
    keccak_permute(full, 24);
    keccak_permute(lanes, 25);
    EXPECT_EQ(std::memcmp(lanes, full, sizeof lanes), 0);
}

TEST(Keccak, StateHashMatchesAbsorbedStates) {
    for (const auto& row : test::read_vector_file("keccak1600_state.txt")) {
        const auto message = bytes_of(row[0]);
        std::uint8_t state[200];
        keccak_state_hash(state, message.data(), message.size());
        EXPECT_EQ(hex_of(state, 200), row[1]) << message.size() << " bytes";
    }
}

// Output lengths below 32 bytes give rates above 136 bytes (up to 184); the
// padding must land at the end of that wider block.
TEST(Keccak, SmallOutputsUseTheirWiderRate) {
    for (int out_len : {8, 16, 24}) {
        // 8 bytes of output give 200 - 16 = 184, and 24 give 200 - 48 = 152.
        const std::size_t rate = 200 - 2 * static_cast<std::size_t>(out_len);
        std::vector<std::uint8_t> message(rate - 1);
        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<std::uint8_t>(i);

        std::uint8_t expected_state[200] = {};
        std::memcpy(expected_state, message.data(), message.size());
        // One byte is left in the block, so the first padding bit and the last share it: 0x01 |
        // 0x80 = 0x81. For 8 bytes of output that is byte 183, after message bytes 0 to 182.
        expected_state[rate - 1] = 0x81;
        std::uint64_t lanes[25];
        std::memcpy(lanes, expected_state, 200);
        keccak_permute(lanes, 24);

        std::uint8_t out[24];
        keccak_sponge(message.data(), message.size(), out, out_len);
        EXPECT_EQ(std::memcmp(out, lanes, static_cast<std::size_t>(out_len)), 0)
            << out_len << "-byte output";
    }
}

TEST(KeccakDeathTest, BadOutputLengthsAbort) {
    const std::uint8_t in[4] = {1, 2, 3, 4};
    std::uint8_t out[200];
    // 100 would mean a rate of 0; 20 is not a whole number of lanes.
    for (int out_len : {0, -8, 20, 100, 104, 199, 201}) {
        // The call runs in a child process, so its abort does not end the loop. 104 would put the
        // rate at 200 - 208, below zero, and 201 is longer than out, so the refusal has to come
        // before any such write.
        EXPECT_DEATH(keccak_sponge(in, sizeof in, out, out_len), "Bad keccak use") << out_len;
    }
}

}  // namespace
}  // namespace zol::crypto
