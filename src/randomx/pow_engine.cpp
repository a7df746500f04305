#include "randomx/pow_engine.hpp"

#include <fmt/format.h>

#include "crypto/cryptonight.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace zol {

std::string_view algorithm_name(Algorithm algorithm) {
    return algorithm == Algorithm::RandomX ? "RandomX" : "CryptoNight";
}

int cryptonight_variant(std::uint8_t major_version) {
    return major_version >= 6 ? major_version - 6 : 0;
}

PowEngine::PowEngine(std::uint8_t major_version)
    : algorithm_(major_version >= 12 ? Algorithm::RandomX : Algorithm::CryptoNight),
      major_version_(major_version) {}

Result<std::shared_ptr<const PowEngine>> PowEngine::create(std::uint8_t major_version) {
    auto engine = std::make_shared<const PowEngine>(major_version);
    log::randomx().info("Initializing PoW engine: algorithm={}, major_version={}",
                        algorithm_name(engine->algorithm()), major_version);
    return std::shared_ptr<const PowEngine>(std::move(engine));
}

Result<Hash> PowEngine::hash_blob(std::span<std::uint8_t> blob, std::uint32_t nonce,
                                  std::uint64_t height) const {
    // The nonce has nowhere to go in a short blob, and variant 1 would read past it.
    if (blob.size() < kMinBlobSize) {
        return make_error(
            fmt::format("Blob too short: {} bytes, need at least {}", blob.size(), kMinBlobSize));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        blob[kNonceOffset + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    }
    if (algorithm_ == Algorithm::RandomX)
        return make_error("RandomX not yet implemented");

    Hash hash{};
    crypto::cryptonight_hash(blob.data(), blob.size(), hash.data(),
                             cryptonight_variant(major_version_), 0, height);
    return hash;
}

Result<std::vector<std::uint8_t>> decode_blob(std::string_view hex) {
    auto bytes = from_hex(hex);
    if (!bytes)
        return make_error(fmt::format("Failed to decode blob hex: {}", bytes.error().message));
    if (bytes->size() < kMinBlobSize) {
        return make_error(
            fmt::format("Blob too short: {} bytes, need at least {}", bytes->size(), kMinBlobSize));
    }
    return std::move(bytes).value();
}

std::string hash_to_hex(const Hash& hash) {
    return to_hex(hash);
}

}  // namespace zol
