#pragma once
// The body of one solo hashing thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "mining/found_blocks.hpp"
#include "randomx/pow_engine.hpp"
#include "rpc/node_records.hpp"
#include "utils/guarded.hpp"
#include "utils/result.hpp"

namespace zol {

using SharedTemplate = Guarded<BlockTemplate>;

// Hashes per batch: `running` and the template clock are looked at, and
// `total_hashes` is advanced, once per batch. Small enough that a batch of the
// slowest CryptoNight variant stays well under a second.
inline constexpr std::uint32_t kSoloBatchSize = 16;

struct SoloWorkerInputs {
    std::shared_ptr<SharedTemplate> current_template;
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes;
    std::shared_ptr<std::atomic<bool>> running;
    FoundBlockSender sender;
    std::uint32_t index = 0;         // thread number, also the first nonce
    std::uint32_t thread_count = 1;  // nonce stride
    std::chrono::milliseconds template_check{5000};
};

// Writes the nonce into the blob and hashes it for the given height.
using BlobHasher = std::function<Result<Hash>(std::span<std::uint8_t> blob, std::uint32_t nonce,
                                              std::uint64_t height)>;

// Mines `current_template` until `running` is false: thread i tries nonces
// i, i + n, i + 2n, ... (n = thread_count, wrapping at 2^32), switches to a
// template of a new height about every `template_check`, and sends every
// nonce whose hash meets the difficulty on `sender`.
void solo_worker(const BlobHasher& hash, SoloWorkerInputs inputs);
void solo_worker(std::shared_ptr<const PowEngine> engine, SoloWorkerInputs inputs);

}  // namespace zol
