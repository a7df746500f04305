#pragma once
// CryptoNight, variants 0, 1, 2 and R, for major versions below 12.

#include <memory>

#include "crypto/cn_variant.hpp"
#include "pow/pow_engine.hpp"

namespace zol {

class CryptoNightEngine final : public PowEngine {
  public:
    explicit CryptoNightEngine(std::uint8_t major_version);

    crypto::CnVariant variant() const { return variant_; }

    // A hasher with `lanes` (1 to 5) hashes in flight, each on its own
    // scratchpad: a batch is hashed `lanes` nonces at a time. It takes the
    // memory of a `replaced` CryptoNight hasher over (scratchpads and code
    // area, adding scratchpads when it needs more) instead of allocating its
    // own; once it is made, hashes a known block through its path
    // (self_check_hasher).
    std::unique_ptr<PowHasher> make_hasher(
        std::uint32_t lanes = 1, std::unique_ptr<PowHasher> replaced = nullptr) const override;
    Result<Hash> hash_blob(HashingBlob& blob, std::uint32_t nonce,
                           std::uint64_t height) const override;

  private:
    crypto::CnVariant variant_;
};

}  // namespace zol
