#pragma once
// Hands solved blocks to the node.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mining/mining_job.hpp"
#include "mining/mining_stats.hpp"
#include "monitor/telemetry.hpp"
#include "rpc/rpc_client.hpp"
#include "solo/found_blocks.hpp"
#include "utils/result.hpp"
#include "utils/run_stop.hpp"
#include "utils/wake_signal.hpp"

namespace zol {

// The block template with `nonce` written little-endian at bytes 39-42, as
// lowercase hex. Fails like HashingBlob::from_hex on bad hex or a blob under 43 bytes.
Result<std::string> prepare_block_blob(std::string_view blocktemplate_blob, std::uint32_t nonce);

// The id of the block a block blob builds on: the 32 bytes right before the
// nonce, as the blob's hex digits; empty when the blob is too short.
std::string_view previous_block_id(std::string_view block_blob_hex);

// How often a block the node answers with a status other than "OK" (for
// example "BUSY") is offered in all, while its template is still mined.
inline constexpr int kMaxBlockSubmissions = 3;

struct BlockSubmissionInputs {
    std::shared_ptr<RpcClient> client;
    std::shared_ptr<SharedStats> stats;
    std::shared_ptr<RunStop> stop;  // the run's
    // The run's current job: a block is offered again only while the
    // threads still mine its template. None: never again.
    std::shared_ptr<JobSlot> jobs;
    // Notified after every accepted block, so that the next template is
    // fetched at once rather than at the next refresh. May be null.
    std::shared_ptr<WakeSignal> accepted;
    std::chrono::milliseconds retry_delay{1000};
    // Told whether the node took or refused each block. May be null.
    std::shared_ptr<monitor::Telemetry> telemetry{};
};

// Submits every found block, one at a time in order of arrival, and counts
// each one the node accepts (status "OK") in `blocks_found`. A block on the
// same previous block and height as one the node already accepted from us
// is skipped: it could only become an orphan. Ends when the channel is
// closed and drained, or when the run has stopped between blocks.
asio::awaitable<void> block_submission_task(BlockSubmissionInputs inputs,
                                            FoundBlockReceiver receiver);

}  // namespace zol
