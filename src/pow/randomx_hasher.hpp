#pragma once
// One hashing thread's RandomX machine: hashes blobs in batches against the
// shared state of a RandomXContext (randomx_context.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "pow/pow_engine.hpp"
#include "pow/randomx_context.hpp"
#include "utils/result.hpp"

struct randomx_vm;

namespace zol::rx {
class RandomXVm;
}

namespace zol {

enum class HashOutcome {
    Hashed,     // every output was written
    StaleSeed,  // the seed is not the context's current one; nothing was written
};

// Owned and used by one thread at a time. The machine (with its 2 MiB
// scratchpad) is created on the first hash, in the hashing thread, and
// re-pointed at the rebuilt cache or dataset after each seed change.
class RandomXHasher {
  public:
    // `secure_jit`, when given, overrides the context's W^X choice for this
    // machine (so a benchmark can compare both on one dataset); it has no
    // effect without the JIT.
    // `own_machine`, when given, overrides RandomXOptions::own_machine (where
    // our machine applies) for this hasher, likewise.
    explicit RandomXHasher(std::shared_ptr<RandomXContext> context,
                           std::optional<bool> secure_jit = std::nullopt,
                           std::optional<bool> own_machine = std::nullopt);
    ~RandomXHasher();
    RandomXHasher(const RandomXHasher&) = delete;
    RandomXHasher& operator=(const RandomXHasher&) = delete;

    // out[i] = hash of `blob` with nonce first_nonce + i * stride (mod 2^32)
    // written little-endian at bytes 39-42 of a copy of it. The hashes are
    // pipelined: each one's input is prepared while the previous one
    // finishes. `blob` needs at least 43 bytes. Waits while the context
    // rebuilds. Fails only when a machine cannot be created.
    Result<HashOutcome> hash_batch(std::span<const std::uint8_t> seed,
                                   std::span<const std::uint8_t> blob, std::uint32_t first_nonce,
                                   std::uint32_t stride, std::span<Hash> out);

    // Whether the hashes come from our own machine (RandomXOptions::own_machine),
    // known once the first hash made the machine.
    bool own_machine() const { return own_ != nullptr; }

    // The hash of `input` as it is (any length), under `seed`.
    Result<HashOutcome> hash(std::span<const std::uint8_t> seed,
                             std::span<const std::uint8_t> input, Hash& out);

  private:
    Result<void> prepare_machine(std::uint64_t generation);

    std::shared_ptr<RandomXContext> context_;
    std::optional<bool> secure_jit_;
    std::optional<bool> own_machine_;
    randomx_vm* vm_ = nullptr;
    std::unique_ptr<rx::RandomXVm> own_;
    std::uint64_t vm_generation_ = 0;
    std::vector<std::uint8_t> work_blob_;
};

}  // namespace zol
