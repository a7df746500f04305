/*
 * Maps a block's major version to an algorithm and hashes blobs with a nonce written in. The
 * PowEngine constructor fixes the algorithm, and both make_hasher and hash_blob follow it:
 * CryptoNight versions reach cryptonight_hash, while RandomX versions end in an error because
 * these calls carry no seed hash. Each hashing path checks the blob's length before anything else,
 * since write_nonce does not check it.
 */
#include "randomx/pow_engine.hpp"

#include <fmt/format.h>

#include "crypto/cryptonight.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

constexpr const char* kNoRandomXSeed = "RandomX job without a seed hash";

Error short_blob(std::size_t size) {
    return make_error(
        fmt::format("Blob too short: {} bytes, need at least {}", size, kMinBlobSize));
}

// CryptoNight, one nonce after the other on the thread's scratchpad.
class CryptoNightHasher final : public PowHasher {
  public:
    explicit CryptoNightHasher(int variant) : variant_(variant) {}

    Result<void> hash_batch(std::span<const std::uint8_t> blob, std::uint32_t first_nonce,
                            std::uint32_t stride, std::span<Hash> out,
                            std::uint64_t height) override {
        if (blob.size() < kMinBlobSize)
            return short_blob(blob.size());
        // Works on a copy, so the caller's blob stays unchanged; the vector's capacity is reused
        // from batch to batch.
        work_.assign(blob.begin(), blob.end());
        std::uint32_t nonce = first_nonce;
        // The size of `out` sets the number of hashes. A first_nonce of 5 with stride 4 gives
        // nonces 5, 9 and 13 for three outputs.
        for (Hash& hash : out) {
            write_nonce(work_, nonce);
            crypto::cryptonight_hash(work_.data(), work_.size(), hash.data(), variant_, 0, height);
            nonce += stride;  // wraps modulo 2^32
        }
        return {};
    }

  private:
    int variant_;
    std::vector<std::uint8_t> work_;  // the blob with the nonce being hashed
};

// A RandomX version without the run's context and the job's seed hash.
class RefusingHasher final : public PowHasher {
  public:
    Result<void> hash_batch(std::span<const std::uint8_t> blob, std::uint32_t, std::uint32_t,
                            std::span<Hash>, std::uint64_t) override {
        // Checked first so that a short blob gives the same error as with CryptoNight.
        if (blob.size() < kMinBlobSize)
            return short_blob(blob.size());
        return make_error(kNoRandomXSeed);
    }
};

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
    return algorithm == Algorithm::RandomX ? "RandomX" : "CryptoNight";
}

int cryptonight_variant(std::uint8_t major_version) {
    // Version 7 gives variant 1 and version 10 gives 4. Versions 0 to 6 all give 0, as the test
    // keeps the difference from going negative.
    return major_version >= 6 ? major_version - 6 : 0;
}

// Lowest byte first: nonce 0x12345678 puts 78 56 34 12 at bytes 39 to 42. The blob must hold
// kMinBlobSize bytes.
void write_nonce(std::span<std::uint8_t> blob, std::uint32_t nonce) {
    for (std::size_t i = 0; i < 4; ++i)
        blob[kNonceOffset + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
}

PowEngine::PowEngine(std::uint8_t major_version)
    : algorithm_(major_version >= 12 ? Algorithm::RandomX : Algorithm::CryptoNight),
      major_version_(major_version) {}

// Accepts every version, 12 and above included; the refusal comes only when something is hashed.
// The engine is const, so its holders can share it.
Result<std::shared_ptr<const PowEngine>> PowEngine::create(std::uint8_t major_version) {
    auto engine = std::make_shared<const PowEngine>(major_version);
    log::randomx().info("Initializing PoW engine: algorithm={}, major_version={}",
                        algorithm_name(engine->algorithm()), major_version);
    return std::shared_ptr<const PowEngine>(std::move(engine));
}

// Each call makes a separate hasher, because a CryptoNight hasher keeps a working blob that two
// threads must not share.
std::unique_ptr<PowHasher> PowEngine::make_hasher() const {
    if (algorithm_ == Algorithm::RandomX)
        return std::make_unique<RefusingHasher>();
    return std::make_unique<CryptoNightHasher>(cryptonight_variant(major_version_));
}

Result<Hash> PowEngine::hash_blob(std::span<std::uint8_t> blob, std::uint32_t nonce,
                                  std::uint64_t height) const {
    // The nonce has nowhere to go in a short blob, and variant 1 would read past it.
    if (blob.size() < kMinBlobSize)
        return short_blob(blob.size());
    // Changes the caller's blob in place, unlike hash_batch. The nonce stays there even when the
    // RandomX error follows.
    write_nonce(blob, nonce);
    if (algorithm_ == Algorithm::RandomX)
        return make_error(kNoRandomXSeed);

    Hash hash{};
    crypto::cryptonight_hash(blob.data(), blob.size(), hash.data(),
                             cryptonight_variant(major_version_), 0, height);
    return hash;
}

Result<std::vector<std::uint8_t>> decode_blob(std::string_view hex) {
    auto bytes = from_hex(hex);
    if (!bytes)
        return make_error(fmt::format("Failed to decode blob hex: {}", bytes.error().message));
    // Counts decoded bytes, so the text needs at least 86 hex digits.
    if (bytes->size() < kMinBlobSize)
        return short_blob(bytes->size());
    return std::move(bytes).value();
}

std::string hash_to_hex(const Hash& hash) {
    return to_hex(hash);
}

}  // namespace zol
