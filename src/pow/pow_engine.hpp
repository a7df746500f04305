#pragma once
// The proof-of-work engine: maps a block major version to its algorithm and
// CryptoNight variant, decodes hex blobs, places nonces and hashes blobs.
//
// An engine is immutable and shared by every hashing thread of a run; each
// thread hashes through its own PowHasher (made by the engine), which owns
// whatever per-thread state the algorithm needs.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cn_variant.hpp"
#include "utils/result.hpp"

namespace zol {

enum class Algorithm { CryptoNight, RandomX };

std::string_view algorithm_name(Algorithm algorithm);

using Hash = std::array<std::uint8_t, 32>;

// Blobs must hold at least this many bytes; the nonce sits at bytes 39-42.
inline constexpr std::size_t kMinBlobSize = 43;
inline constexpr std::size_t kNonceOffset = 39;

// Writes `nonce` little-endian at bytes 39-42 of `blob` (at least 43 bytes).
void write_nonce(std::span<std::uint8_t> blob, std::uint32_t nonce);

// One hashing thread's hasher. Not shared between threads.
class PowHasher {
  public:
    virtual ~PowHasher() = default;

    // How many nonces the hasher likes to take at once; batches are best
    // given as a multiple of it.
    virtual std::uint32_t preferred_batch() const { return 1; }

    // Hashes `out.size()` nonces of `blob`: first_nonce, first_nonce + stride,
    // ... (wrapping at 2^32), each written at bytes 39-42 of a private copy,
    // hash k into out[k]. `height` seeds the CryptoNight-R program. Fails
    // for a blob shorter than 43 bytes or an algorithm that cannot be hashed;
    // `out` is then unspecified. An error of kind ErrorKind::Stopped means the
    // job is out of date (a newer one is being published, or the run stops):
    // the thread takes the newest job instead.
    virtual Result<void> hash_batch(std::span<const std::uint8_t> blob, std::uint32_t first_nonce,
                                    std::uint32_t stride, std::span<Hash> out,
                                    std::uint64_t height) = 0;
};

// CryptoNight for major versions below 12. RandomX jobs get a RandomXEngine
// (randomx_engine.hpp), which knows the run's RandomX context and the job's
// seed hash; the plain engine of a RandomX version cannot hash.
class PowEngine {
  public:
    virtual ~PowEngine() = default;

    // Logs "Initializing PoW engine: algorithm=..., major_version=...".
    static Result<std::shared_ptr<const PowEngine>> create(std::uint8_t major_version);

    Algorithm algorithm() const { return algorithm_; }
    std::uint8_t major_version() const { return major_version_; }

    // A hasher for the calling thread that keeps `lanes` (1 to 5) CryptoNight
    // hashes in flight: its preferred batch is `lanes` nonces. The thread's
    // scratchpads are allocated here; throws std::bad_alloc when they cannot be.
    virtual std::unique_ptr<PowHasher> make_hasher(std::uint32_t lanes = 1) const;

    // Writes `nonce` little-endian at bytes 39-42 of `blob` and hashes it with
    // the variant of this engine's major version, seeded by `height`.
    virtual Result<Hash> hash_blob(std::span<std::uint8_t> blob, std::uint32_t nonce,
                                   std::uint64_t height) const;

    explicit PowEngine(std::uint8_t major_version);

  private:
    Algorithm algorithm_;
    crypto::CnVariant variant_;
    std::uint8_t major_version_;
};

// Hex text to blob bytes, at least 43 of them.
Result<std::vector<std::uint8_t>> decode_blob(std::string_view hex);

// 64 lowercase hex digits, byte 0 first.
std::string hash_to_hex(const Hash& hash);

}  // namespace zol
