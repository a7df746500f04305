#pragma once
// The proof-of-work engine: maps a block major version to its algorithm and
// CryptoNight variant, decodes hex blobs, places nonces and hashes blobs.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace zol {

enum class Algorithm { CryptoNight, RandomX };

std::string_view algorithm_name(Algorithm algorithm);

using Hash = std::array<std::uint8_t, 32>;

// Blobs must hold at least this many bytes; the nonce sits at bytes 39-42.
inline constexpr std::size_t kMinBlobSize = 43;
inline constexpr std::size_t kNonceOffset = 39;

inline constexpr std::string_view kRandomXRefusal =
    "RandomX not yet implemented for HF v12+. Current implementation supports CryptoNight "
    "(HF v1-11) only.";

// CryptoNight variant for a major version: major - 6 from 6 on, else 0.
int cryptonight_variant(std::uint8_t major_version);

class PowEngine {
  public:
    // Logs "Initializing PoW engine: algorithm=..., major_version=...".
    static Result<std::shared_ptr<const PowEngine>> create(std::uint8_t major_version);

    Algorithm algorithm() const { return algorithm_; }
    std::uint8_t major_version() const { return major_version_; }

    // Writes `nonce` little-endian at bytes 39-42 of `blob` and hashes it with
    // the variant of this engine's major version, seeded by `height`.
    Result<Hash> hash_blob(std::span<std::uint8_t> blob, std::uint32_t nonce,
                           std::uint64_t height) const;

    explicit PowEngine(std::uint8_t major_version);

  private:
    Algorithm algorithm_;
    std::uint8_t major_version_;
};

// Hex text to blob bytes, at least 43 of them.
Result<std::vector<std::uint8_t>> decode_blob(std::string_view hex);

// 64 lowercase hex digits, byte 0 first.
std::string hash_to_hex(const Hash& hash);

}  // namespace zol
