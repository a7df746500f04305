#pragma once
// The proof-of-work engine interface: a hashing blob with room for its
// nonce, the engine of a (major version, seed) and the per-thread hasher it
// makes.
//
// An engine is immutable and shared by every hashing thread of a run; each
// thread hashes through its own PowHasher (made by the engine), which owns
// whatever per-thread state the algorithm needs. The engines are
// CryptoNightEngine (cryptonight_engine.hpp) and RandomXEngine
// (randomx_engine.hpp); EngineSource (engine_source.hpp) gives each job its
// engine.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace zol {

enum class Algorithm { CryptoNight, RandomX };

std::string_view algorithm_name(Algorithm algorithm);

// The algorithm of a block major version: RandomX from 12 on.
Algorithm algorithm_of_version(std::uint8_t major_version);

using Hash = std::array<std::uint8_t, 32>;

// Blobs must hold at least this many bytes; the nonce sits at bytes 39-42.
inline constexpr std::size_t kMinBlobSize = 43;
inline constexpr std::size_t kNonceOffset = 39;

// Writes `nonce` little-endian at bytes 39-42 of `blob` (at least 43 bytes).
void write_nonce(std::span<std::uint8_t> blob, std::uint32_t nonce);

// "{what} too short: {size} bytes, need at least 43".
std::string blob_too_short(std::string_view what, std::size_t size);

// A decoded hashing blob, at least 43 bytes long: there is room for the nonce.
class HashingBlob {
  public:
    // 43 zero bytes.
    HashingBlob() : bytes_(kMinBlobSize, 0) {}

    // Fails with "Failed to decode blob hex: ..." or "Blob too short: ...".
    static Result<HashingBlob> from_hex(std::string_view hex);
    // Fails with "Blob too short: ...".
    static Result<HashingBlob> from_bytes(std::vector<std::uint8_t> bytes);

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    // Byte 0, the block's major version.
    std::uint8_t major_version() const { return bytes_[0]; }
    // The nonce's top byte (byte 42).
    std::uint8_t nonce_top_byte() const { return bytes_[kNonceOffset + 3]; }
    void set_nonce(std::uint32_t nonce) { write_nonce(bytes_, nonce); }

    bool operator==(const HashingBlob&) const = default;

  private:
    explicit HashingBlob(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t> bytes_;
};

// Thrown by make_hasher when a new hasher fails its check: the path it chose
// gives wrong hashes on this processor, and it must not mine.
struct HasherFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
    // when the algorithm cannot hash; `out` is then unspecified. An error of
    // kind ErrorKind::Stopped means the job is out of date (a newer one is
    // being published, or the run stops): the thread takes the newest job.
    virtual Result<void> hash_batch(const HashingBlob& blob, std::uint32_t first_nonce,
                                    std::uint32_t stride, std::span<Hash> out,
                                    std::uint64_t height) = 0;
};

// The engine of one major version (and, for RandomX, one seed hash).
class PowEngine {
  public:
    virtual ~PowEngine() = default;

    Algorithm algorithm() const { return algorithm_of_version(major_version_); }
    std::uint8_t major_version() const { return major_version_; }

    // A hasher for the calling thread that keeps `lanes` (1 to 5) hashes in
    // flight where the algorithm can: its preferred batch is then `lanes`
    // nonces. `replaced` is the thread's hasher until now, if any: an engine
    // whose hashers own large memory takes its memory over when it can (a
    // change of lanes keeps the scratchpads), and it is released before
    // anything new is allocated. Memory still needed is allocated here;
    // throws std::bad_alloc when it cannot be, and HasherFault when the
    // hasher fails its check.
    virtual std::unique_ptr<PowHasher> make_hasher(
        std::uint32_t lanes = 1, std::unique_ptr<PowHasher> replaced = nullptr) const = 0;

    // The hash of `blob` with `nonce` (also written into `blob`, at bytes
    // 39-42), seeded by `height` for CryptoNight-R.
    virtual Result<Hash> hash_blob(HashingBlob& blob, std::uint32_t nonce,
                                   std::uint64_t height) const = 0;

  protected:
    explicit PowEngine(std::uint8_t major_version) : major_version_(major_version) {}

  private:
    std::uint8_t major_version_;
};

// 64 lowercase hex digits, byte 0 first.
std::string hash_to_hex(const Hash& hash);

}  // namespace zol
