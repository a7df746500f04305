#include "pow/pow_engine.hpp"

#include <fmt/format.h>

#include <algorithm>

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

// CryptoNight with `lanes` hashes in flight: a batch is hashed `lanes`
// nonces at a time, lane k taking the k-th of them, each on its own scratchpad.
class CryptoNightHasher final : public PowHasher {
  public:
    CryptoNightHasher(crypto::CnVariant variant, std::uint32_t lanes)
        : variant_(variant), lanes_(std::clamp<std::uint32_t>(lanes, 1, crypto::kMaxLanes)) {
        crypto::cryptonight_alloc_scratchpad(lanes_);
    }

    std::uint32_t preferred_batch() const override { return lanes_; }

    Result<void> hash_batch(std::span<const std::uint8_t> blob, std::uint32_t first_nonce,
                            std::uint32_t stride, std::span<Hash> out,
                            std::uint64_t height) override {
        // The nonce has nowhere to go in a short blob, and variant 1 would read past it.
        if (blob.size() < kMinBlobSize)
            return short_blob(blob.size());
        for (std::uint32_t k = 0; k < lanes_; ++k) {
            work_[k].assign(blob.begin(), blob.end());
            inputs_[k] = work_[k].data();
        }
        std::uint32_t nonce = first_nonce;
        for (std::size_t done = 0; done < out.size();) {
            // A batch that is not a whole number of lanes ends with fewer.
            const std::size_t lanes = std::min<std::size_t>(lanes_, out.size() - done);
            for (std::size_t k = 0; k < lanes; ++k) {
                write_nonce(work_[k], nonce);
                nonce += stride;  // wraps modulo 2^32
            }
            crypto::cryptonight_hash_lanes(inputs_.data(), blob.size(),
                                           reinterpret_cast<std::uint8_t(*)[32]>(out[done].data()),
                                           lanes, variant_, height);
            done += lanes;
        }
        return {};
    }

  private:
    crypto::CnVariant variant_;
    std::uint32_t lanes_;
    std::array<std::vector<std::uint8_t>, crypto::kMaxLanes> work_;  // blobs with their nonces
    std::array<const std::uint8_t*, crypto::kMaxLanes> inputs_{};
};

// A RandomX version without the run's context and the job's seed hash.
class RefusingHasher final : public PowHasher {
  public:
    Result<void> hash_batch(std::span<const std::uint8_t> blob, std::uint32_t, std::uint32_t,
                            std::span<Hash>, std::uint64_t) override {
        if (blob.size() < kMinBlobSize)
            return short_blob(blob.size());
        return make_error(kNoRandomXSeed);
    }
};

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
    return algorithm == Algorithm::RandomX ? "RandomX" : "CryptoNight";
}

void write_nonce(std::span<std::uint8_t> blob, std::uint32_t nonce) {
    for (std::size_t i = 0; i < 4; ++i)
        blob[kNonceOffset + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
}

PowEngine::PowEngine(std::uint8_t major_version)
    : algorithm_(major_version >= 12 ? Algorithm::RandomX : Algorithm::CryptoNight),
      variant_(crypto::cn_variant_for_major_version(major_version)),
      major_version_(major_version) {}

Result<std::shared_ptr<const PowEngine>> PowEngine::create(std::uint8_t major_version) {
    auto engine = std::make_shared<const PowEngine>(major_version);
    log::randomx().info("Initializing PoW engine: algorithm={}, major_version={}",
                        algorithm_name(engine->algorithm()), major_version);
    return std::shared_ptr<const PowEngine>(std::move(engine));
}

std::unique_ptr<PowHasher> PowEngine::make_hasher(std::uint32_t lanes) const {
    if (algorithm_ == Algorithm::RandomX)
        return std::make_unique<RefusingHasher>();
    return std::make_unique<CryptoNightHasher>(variant_, lanes);
}

Result<Hash> PowEngine::hash_blob(std::span<std::uint8_t> blob, std::uint32_t nonce,
                                  std::uint64_t height) const {
    // The nonce has nowhere to go in a short blob, and variant 1 would read past it.
    if (blob.size() < kMinBlobSize)
        return short_blob(blob.size());
    write_nonce(blob, nonce);
    if (algorithm_ == Algorithm::RandomX)
        return make_error(kNoRandomXSeed);

    Hash hash{};
    crypto::cryptonight_hash(blob.data(), blob.size(), hash.data(), variant_, height);
    return hash;
}

Result<std::vector<std::uint8_t>> decode_blob(std::string_view hex) {
    auto bytes = from_hex(hex);
    if (!bytes)
        return make_error(fmt::format("Failed to decode blob hex: {}", bytes.error().message));
    if (bytes->size() < kMinBlobSize)
        return short_blob(bytes->size());
    return std::move(bytes).value();
}

std::string hash_to_hex(const Hash& hash) {
    return to_hex(hash);
}

}  // namespace zol
