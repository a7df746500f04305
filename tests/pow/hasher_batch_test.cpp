// A thread's hasher: a batch of nonces of one residue class, each hashed as
// the independent vectors say.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/scratchpad.hpp"
#include "pow/cryptonight_engine.hpp"
#include "pow/cryptonight_self_check.hpp"
#include "pow/pow_engine.hpp"
#include "utils/hex.hpp"
#include "vector_file.hpp"

namespace zol {
namespace {

// The vectors of one blob of a variant: nonce → hash, and the blob with its
// nonce bytes cleared.
struct Family {
    std::vector<std::uint8_t> blob;
    std::uint64_t height = 0;
    std::map<std::uint32_t, std::string> hashes;
};

Family family(const std::string& variant, const std::string& height) {
    Family f;
    for (const auto& row : test::read_vector_file("cryptonight.txt")) {
        if (row[0] != variant || row[1] != height || row[2].size() != 152)
            continue;
        auto blob = from_hex(row[2]).value();
        const std::uint32_t nonce =
            blob[39] | blob[40] << 8 | blob[41] << 16 | static_cast<std::uint32_t>(blob[42]) << 24;
        std::fill(blob.begin() + 39, blob.begin() + 43, 0);
        if (f.blob.empty())
            f.blob = blob;
        if (blob == f.blob)
            f.hashes[nonce] = row[3];
    }
    f.height = height == "-" ? 0 : std::stoull(height);
    return f;
}

TEST(PowHasher, BatchesHashEachNonceOfTheirStride) {
    struct Case {
        const char* variant;
        const char* height;
        std::uint8_t major;
        std::uint32_t first;
        std::uint32_t stride;
        std::size_t count;
    };
    const Case cases[] = {
        {"v0", "-", 1, 0, 1, 3},
        {"v1", "-", 7, 0, 2, 2},  // nonces 0 and 2
        {"v2", "-", 8, 1, 1, 2},
        {"v4", "1806261", 10, 2, 1, 1},
        // 2^32 - 2 with stride 2 wraps to 0, then 2.
        {"v2", "-", 9, 0xFFFFFFFEu, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " major " + std::to_string(c.major));
        const Family f = family(c.variant, c.height);
        auto hasher = CryptoNightEngine(c.major).make_hasher();
        std::vector<Hash> out(c.count);
        const HashingBlob blob = HashingBlob::from_bytes(f.blob).value();
        ASSERT_TRUE(hasher->hash_batch(blob, c.first, c.stride, out, f.height).ok());
        std::uint32_t nonce = c.first;
        for (const Hash& h : out) {
            if (f.hashes.contains(nonce))
                EXPECT_EQ(hash_to_hex(h), f.hashes.at(nonce)) << "nonce " << nonce;
            else
                EXPECT_EQ(nonce, 0xFFFFFFFEu) << "only the wrapping case leaves the vectors";
            nonce += c.stride;
        }
    }
}

// With N hashes in flight the hasher takes N nonces of its stride at a time,
// lane k the k-th; a batch that is not a whole number of lanes ends with
// fewer. Every lane's hash is checked: against the vectors where they have
// the nonce, otherwise against the engine's single hash of that nonce.
TEST(PowHasher, LanesHashConsecutiveMembersOfTheStride) {
    struct Case {
        const char* variant;
        const char* height;
        std::uint8_t major;
        std::uint32_t first;
        std::uint32_t stride;
    };
    const Case cases[] = {
        {"v0", "-", 1, 0, 1},
        {"v1", "-", 7, 0, 1},
        {"v2", "-", 8, 0, 1},
        {"v4", "1806261", 10, 0, 1},
        // Wraps after two nonces; 0, 1 and 2 are in the vectors.
        {"v2", "-", 9, 0xFFFFFFFEu, 1},
        {"v4", "1806261", 11, 0xFFFFFFFFu, 3},  // 2^32 - 1, then 2, 5, ...
    };
    for (const auto& c : cases) {
        const Family f = family(c.variant, c.height);
        ASSERT_EQ(f.hashes.size(), 3u) << c.variant;
        const CryptoNightEngine engine(c.major);
        const HashingBlob blob = HashingBlob::from_bytes(f.blob).value();
        for (std::uint32_t lanes = 1; lanes <= 5; ++lanes) {
            SCOPED_TRACE(std::string(c.variant) + " first " + std::to_string(c.first) + " lanes " +
                         std::to_string(lanes));
            auto hasher = engine.make_hasher(lanes);
            EXPECT_EQ(hasher->preferred_batch(), lanes);
            // Two whole rounds of lanes and a partial one.
            std::vector<Hash> out(2 * lanes + 1);
            ASSERT_TRUE(hasher->hash_batch(blob, c.first, c.stride, out, f.height).ok());
            std::uint32_t nonce = c.first;
            for (const Hash& h : out) {
                HashingBlob single = blob;
                const Hash expected = engine.hash_blob(single, nonce, f.height).value();
                EXPECT_EQ(hash_to_hex(h), hash_to_hex(expected)) << "nonce " << nonce;
                if (f.hashes.contains(nonce)) {
                    EXPECT_EQ(hash_to_hex(h), f.hashes.at(nonce)) << "nonce " << nonce;
                }
                nonce += c.stride;
            }
        }
    }
}

// A hasher that replaces another takes its memory over: the scratchpads the
// report counts stay the same when the lanes go down, grow by the difference
// when they go up, survive a change of variant, and go with the last hasher.
TEST(PowHasher, ReplacementTakesTheMemoryOver) {
    const std::size_t before = crypto::huge_page_report().total();
    const CryptoNightEngine v2(8);
    const CryptoNightEngine r(10);
    struct Step {
        const CryptoNightEngine& engine;
        std::uint32_t lanes;
        std::size_t scratchpads;
    };
    const Step steps[] = {{v2, 3, 3}, {v2, 1, 3}, {v2, 5, 5}, {r, 2, 5}, {v2, 4, 5}};
    std::unique_ptr<PowHasher> hasher;
    for (const Step& step : steps) {
        SCOPED_TRACE("major " + std::to_string(step.engine.major_version()) + ", lanes " +
                     std::to_string(step.lanes));
        hasher = step.engine.make_hasher(step.lanes, std::move(hasher));
        EXPECT_EQ(hasher->preferred_batch(), step.lanes);
        EXPECT_EQ(crypto::huge_page_report().total(), before + step.scratchpads);
    }
    hasher.reset();
    EXPECT_EQ(crypto::huge_page_report().total(), before);
}

// A new hasher hashes a known block through the path it chose before it
// mines: every variant and lane count of this processor passes, and a hasher
// whose path gives a wrong hash is refused with a message saying so.
TEST(PowHasher, NewHashersCheckTheirPathOnAKnownBlock) {
    using crypto::CnVariant;
    for (const CnVariant variant : {CnVariant::V0, CnVariant::V1, CnVariant::V2, CnVariant::R}) {
        const CryptoNightEngine engine(crypto::first_major_version_of(variant));
        for (std::uint32_t lanes = 1; lanes <= 5; ++lanes) {
            SCOPED_TRACE(std::to_string(static_cast<int>(variant)) + " lanes " +
                         std::to_string(lanes));
            EXPECT_NO_THROW((void)engine.make_hasher(lanes));
        }
    }

    struct WrongLane final : PowHasher {
        std::uint32_t preferred_batch() const override { return 3; }
        Result<void> hash_batch(const HashingBlob& blob, std::uint32_t first, std::uint32_t stride,
                                std::span<Hash> out, std::uint64_t height) override {
            auto real = CryptoNightEngine(8).make_hasher(3);
            auto hashed = real->hash_batch(blob, first, stride, out, height);
            out[1][0] ^= 1;  // the second lane goes wrong
            return hashed;
        }
    } wrong;
    auto checked = self_check_hasher(wrong, CnVariant::V2);
    ASSERT_FALSE(checked.ok());
    EXPECT_THAT(checked.error().message,
                testing::StartsWith("CryptoNight variant 2 with 3 hashes in flight gives a wrong "
                                    "hash of a known block on this processor (nonce 1: "));
}

}  // namespace
}  // namespace zol
