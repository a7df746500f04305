#include "pow/cryptonight_engine.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "crypto/cryptonight.hpp"
#include "pow/cryptonight_self_check.hpp"

namespace zol {
namespace {

// CryptoNight with `lanes` hashes in flight: a batch is hashed `lanes`
// nonces at a time, lane k taking the k-th of them, each on its own
// scratchpad of the hasher's memory. The AES path and the program runner
// are the process's, fixed when the hasher is made.
class CryptoNightHasher final : public PowHasher {
  public:
    // `memory`: the memory of the hasher this one replaces, or null for a
    // new one; it grows to `lanes` scratchpads.
    CryptoNightHasher(crypto::CnVariant variant, std::uint32_t lanes,
                      std::unique_ptr<crypto::CryptoNightMemory> memory)
        : variant_(variant),
          lanes_(std::clamp<std::uint32_t>(lanes, 1, crypto::kMaxLanes)),
          paths_(crypto::cryptonight_process_paths()),
          memory_(memory ? std::move(memory)
                         : std::make_unique<crypto::CryptoNightMemory>(lanes_)) {
        memory_->reserve(lanes_);
    }

    std::unique_ptr<crypto::CryptoNightMemory> take_memory() { return std::move(memory_); }

    std::uint32_t preferred_batch() const override { return lanes_; }

    Result<void> hash_batch(const HashingBlob& blob, std::uint32_t first_nonce,
                            std::uint32_t stride, std::span<Hash> out,
                            std::uint64_t height) override {
        for (std::uint32_t k = 0; k < lanes_; ++k) {
            work_[k].assign(blob.bytes().begin(), blob.bytes().end());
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
            crypto::cryptonight_hash_lanes(*memory_, inputs_.data(), blob.size(),
                                           reinterpret_cast<std::uint8_t(*)[32]>(out[done].data()),
                                           lanes, variant_, height, paths_);
            done += lanes;
        }
        return {};
    }

  private:
    crypto::CnVariant variant_;
    std::uint32_t lanes_;
    crypto::CryptoNightPaths paths_;
    std::unique_ptr<crypto::CryptoNightMemory> memory_;
    std::array<std::vector<std::uint8_t>, crypto::kMaxLanes> work_;  // blobs with their nonces
    std::array<const std::uint8_t*, crypto::kMaxLanes> inputs_{};
};

}  // namespace

CryptoNightEngine::CryptoNightEngine(std::uint8_t major_version)
    : PowEngine(major_version), variant_(crypto::cn_variant_for_major_version(major_version)) {}

std::unique_ptr<PowHasher> CryptoNightEngine::make_hasher(
    std::uint32_t lanes, std::unique_ptr<PowHasher> replaced) const {
    std::unique_ptr<crypto::CryptoNightMemory> memory;
    if (auto* previous = dynamic_cast<CryptoNightHasher*>(replaced.get()))
        memory = previous->take_memory();
    // Whatever else the replaced hasher holds goes before more is allocated.
    replaced.reset();
    auto hasher = std::make_unique<CryptoNightHasher>(variant_, lanes, std::move(memory));
    if (auto checked = self_check_hasher(*hasher, variant_); !checked)
        throw HasherFault(checked.error().message);
    return hasher;
}

Result<Hash> CryptoNightEngine::hash_blob(HashingBlob& blob, std::uint32_t nonce,
                                          std::uint64_t height) const {
    blob.set_nonce(nonce);
    Hash hash{};
    try {
        // The blob's 43 bytes or more are what variant 1 reads its tweak from.
        crypto::cryptonight_hash(blob.bytes().data(), blob.size(), hash.data(), variant_, height);
    } catch (const std::bad_alloc&) {
        return make_error("Cannot allocate hashing memory");
    }
    return hash;
}

}  // namespace zol
