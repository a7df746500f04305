// Proof-of-work engines: version rules, the engine source, blob decoding,
// nonce placement, hashing through the engine and hex output.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pow/cryptonight_engine.hpp"
#include "pow/engine_source.hpp"
#include "pow/pow_engine.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "vector_file.hpp"

namespace zol {
namespace {

// The rows stand on both sides of each change of algorithm or variant: 6 and 7, 7 and 8, 9 and 10,
// 11 and 12, with 0 and 255 as the ends of the byte.
TEST(PowEngine, AlgorithmAndVariantFromMajorVersion) {
    struct Case {
        std::uint8_t major;
        Algorithm algorithm;
        crypto::CnVariant variant;
    };
    using crypto::CnVariant;
    const Case cases[] = {
        {0, Algorithm::CryptoNight, CnVariant::V0}, {5, Algorithm::CryptoNight, CnVariant::V0},
        {6, Algorithm::CryptoNight, CnVariant::V0}, {7, Algorithm::CryptoNight, CnVariant::V1},
        {8, Algorithm::CryptoNight, CnVariant::V2}, {9, Algorithm::CryptoNight, CnVariant::V2},
        {10, Algorithm::CryptoNight, CnVariant::R}, {11, Algorithm::CryptoNight, CnVariant::R},
        {12, Algorithm::RandomX, CnVariant::R},     {255, Algorithm::RandomX, CnVariant::R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(algorithm_of_version(c.major), c.algorithm) << int{c.major};
        EXPECT_EQ(crypto::cn_variant_for_major_version(c.major), c.variant) << int{c.major};
        // The variant lookup has no RandomX answer and gives R for 12 and 255 too, so the
        // algorithm has to be asked first. An engine is made here only for the CryptoNight rows.
        if (c.algorithm == Algorithm::CryptoNight) {
            const CryptoNightEngine engine(c.major);
            EXPECT_EQ(engine.algorithm(), c.algorithm);
            EXPECT_EQ(engine.major_version(), c.major);
            EXPECT_EQ(engine.variant(), c.variant) << int{c.major};
        }
    }
}

// One engine while the version stays, a new one (and one log line) when it
// changes; a RandomX version needs a seed, refused before any context is made.
TEST(EngineSource, OneEnginePerVersionAndALineForEachChange) {
    std::ostringstream lines;
    // The sink keeps a reference to the local stream, so it must leave the shared logger before
    // this test returns. The bare pattern leaves just the message text to compare.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("%v");
    auto& logger = log::pow();
    logger.sinks().push_back(sink);
    const auto restore_level = logger.level();
    // Raised or lowered to info for the calls below, so that the lines are captured whatever level
    // the logger had; the old level is put back afterwards.
    logger.set_level(spdlog::level::info);

    EngineSource engines;
    auto v7 = engines.engine_for(7, std::nullopt);
    auto v7_again = engines.engine_for(7, std::nullopt);
    auto v10 = engines.engine_for(10, std::nullopt);
    auto v12 = engines.engine_for(12, std::nullopt);
    // Detached before the first ASSERT: a failing ASSERT returns at once and would leave the
    // logger writing to a destroyed stream. This removes the last sink, so nothing else may add
    // one in between.
    logger.sinks().pop_back();
    logger.set_level(restore_level);

    ASSERT_TRUE(v7.ok() && v7_again.ok() && v10.ok());
    // Compares the handles, not the engines' contents: the second request for 7 must give back the
    // very same engine.
    EXPECT_EQ(*v7, *v7_again);
    EXPECT_EQ((*v10)->major_version(), 10);
    EXPECT_EQ((*v10)->algorithm(), Algorithm::CryptoNight);
    ASSERT_FALSE(v12.ok());
    EXPECT_EQ(v12.error().message, "Missing seed_hash for a RandomX job (major version 12)");
    EXPECT_FALSE(engines.randomx_context());
    // Four requests give three lines. The repeated 7 adds none, while 12 has its line although the
    // request was refused, so the line comes before the seed check.
    EXPECT_EQ(lines.str(),
              "Initializing PoW engine: algorithm=CryptoNight, major_version=7\n"
              "Initializing PoW engine: algorithm=CryptoNight, major_version=10\n"
              "Initializing PoW engine: algorithm=RandomX, major_version=12\n");

    // After a stop a RandomX job is refused as a stop, not as a failure.
    engines.stop();
    // A seed is given this time, so the refusal cannot be the one for a missing seed.
    auto stopped = engines.engine_for(12, SeedHash{});
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, ErrorKind::Stopped);
}

TEST(HashingBlob, LengthsAndDigits) {
    // 86 digits are 43 bytes, the shortest blob accepted: the nonce's last byte is at index 42.
    const std::string ok(86, 'a');
    auto blob = HashingBlob::from_hex(ok);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->size(), 43u);
    EXPECT_EQ((*blob)[0], 0xAA);

    struct Case {
        std::string hex;
        std::string error;
    };
    // Decoding errors come before the length check: 85 digits are reported as odd, not as too
    // short. Both rows with a bad character have 86 digits, so the character is their only fault.
    const Case failures[] = {
        {std::string(84, '0'), "Blob too short: 42 bytes, need at least 43"},
        {"", "Blob too short: 0 bytes, need at least 43"},
        {std::string(85, '0'), "Failed to decode blob hex: Odd number of digits"},
        {std::string("Z").append(85, '0'),
         "Failed to decode blob hex: Invalid character 'Z' at position 0"},
        {std::string(10, '0').append("g").append(75, '0'),
         "Failed to decode blob hex: Invalid character 'g' at position 10"},
    };
    for (const Case& c : failures) {
        auto result = HashingBlob::from_hex(c.hex);
        ASSERT_FALSE(result.ok()) << c.hex;
        EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(HashingBlob::from_bytes(std::vector<std::uint8_t>(42, 0x5A)).error().message,
              "Blob too short: 42 bytes, need at least 43");

    // 8 digits and 78 more make the minimum of 86. Blobs are compared as decoded bytes, so the
    // case of the digits must not matter.
    const std::string mixed = std::string("0aBcDeFf").append(78, 'E');
    const std::string lower = std::string("0abcdeff").append(78, 'e');
    const auto upper = HashingBlob::from_hex(mixed);
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper.value(), HashingBlob::from_hex(lower).value());
}

TEST(HashBlob, WritesTheNonceAtBytes39To42Only) {
    const CryptoNightEngine engine(7);
    std::vector<std::uint8_t> bytes(50);
    // 7 is odd, so the 50 values all differ modulo 256 and a byte moved to another place would
    // show.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    HashingBlob blob = HashingBlob::from_bytes(bytes).value();
    // The same blob serves all three nonces, so each pass must fully replace the nonce left by the
    // one before. 0x12345678 is stored low byte first, as 78 56 34 12.
    for (const std::uint32_t nonce : {0x12345678u, 0u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(engine.hash_blob(blob, nonce, 100).ok());
        EXPECT_EQ(blob[39], nonce & 0xFF);
        EXPECT_EQ(blob[40], (nonce >> 8) & 0xFF);
        EXPECT_EQ(blob[41], (nonce >> 16) & 0xFF);
        EXPECT_EQ(blob[42], nonce >> 24);
        for (std::size_t i = 0; i < blob.size(); ++i) {
            if (i < 39 || i > 42) {
                EXPECT_EQ(blob[i], bytes[i]) << i;
            }
        }
    }
}

struct BlobVector {
    std::uint64_t height;
    std::vector<std::uint8_t> blob;
    std::string hash;
};

// The first vector of a variant, with its nonce taken out of the blob.
BlobVector blob_vector(const std::string& variant) {
    for (const auto& row : test::read_vector_file("cryptonight.txt")) {
        // The size is checked first, so the columns read here and below exist. A height of "-"
        // becomes 0.
        if (row.size() == 4 && row[0] == variant) {
            return {row[1] == "-" ? 0 : std::stoull(row[1]), from_hex(row[2]).value(), row[3]};
        }
    }
    // Throwing fails the calling test with the variant's name instead of letting it hash an empty
    // blob.
    throw std::runtime_error("no vector " + variant);
}

std::uint32_t nonce_of(const std::vector<std::uint8_t>& blob) {
    // The blob must have at least 43 bytes. The top byte is widened to unsigned before the shift,
    // since from 0x80 up it would reach the sign bit of an int.
    return blob[39] | (blob[40] << 8) | (blob[41] << 16) | (std::uint32_t{blob[42]} << 24);
}

TEST(HashBlob, HashesInTheVariantOfTheMajorVersion) {
    struct Case {
        const char* vector;
        std::uint8_t major;
    };
    // 9 hashes as 8 and 11 as 10; byte 0 of the blob does not pick the variant.
    for (const Case c :
         {Case{"v1", 7}, Case{"v2", 8}, Case{"v2", 9}, Case{"v4", 10}, Case{"v4", 11}}) {
        SCOPED_TRACE(std::string(c.vector) + " with major version " + std::to_string(c.major));
        BlobVector v = blob_vector(c.vector);
        const std::uint32_t nonce = nonce_of(v.blob);
        // The nonce is read first, then overwritten with filler: the hash can match the vector
        // only if the engine writes the nonce it is given.
        for (int i = 39; i < 43; ++i)
            v.blob[i] = 0xEE;
        const CryptoNightEngine engine(c.major);
        HashingBlob blob = HashingBlob::from_bytes(v.blob).value();
        auto hash = engine.hash_blob(blob, nonce, v.height);
        ASSERT_TRUE(hash.ok());
        EXPECT_EQ(hash_to_hex(*hash), v.hash);
    }
}

TEST(HashBlob, ThreadsShareOneEngine) {
    auto engine = std::make_shared<const CryptoNightEngine>(8);
    // Both threads read this vector, but each makes its own HashingBlob, because hash_blob writes
    // the nonce into the blob it is passed.
    const BlobVector v = blob_vector("v2");
    std::string results[2];
    std::thread workers[2];
    for (int t = 0; t < 2; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        workers[t] = std::thread([&, t] {
            HashingBlob blob = HashingBlob::from_bytes(v.blob).value();
            auto hash = engine->hash_blob(blob, nonce_of(v.blob), 0);
            // Each thread writes only its own slot, so no lock is needed. An error's message takes
            // the place of the hash and shows up in the comparison.
            results[t] = hash.ok() ? hash_to_hex(*hash) : hash.error().message;
        });
    }
    // Joining makes the results safe to read, and a thread object still joinable when destroyed
    // would end the process.
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(results[0], v.hash);
    EXPECT_EQ(results[1], v.hash);
}

TEST(HashToHex, LowercaseByteOrder) {
    EXPECT_EQ(hash_to_hex(Hash{}), std::string(64, '0'));
    Hash h{};
    // Byte 0 comes first, high digit first, and 0x01 keeps its leading zero. Byte 31 gives the
    // digits at 62 and 63.
    h[0] = 0xAB;
    h[1] = 0x01;
    h[31] = 0xF0;
    const std::string hex = hash_to_hex(h);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 4), "ab01");
    EXPECT_EQ(hex.substr(62), "f0");
}

}  // namespace
}  // namespace zol
