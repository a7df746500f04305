#pragma once
// Hands solved blocks to the node.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mining/found_blocks.hpp"
#include "mining/mining_stats.hpp"
#include "rpc/rpc_client.hpp"
#include "utils/result.hpp"

namespace zol {

// The block template with `nonce` written little-endian at bytes 39-42, as
// lowercase hex. Fails like decode_blob on bad hex or a blob under 43 bytes.
Result<std::string> prepare_block_blob(std::string_view blocktemplate_blob, std::uint32_t nonce);

// Submits every found block, one at a time in order of arrival, and counts
// each one the node answers without error in `blocks_found`. Ends when the
// channel is closed and drained, or when `running` is false between blocks.
asio::awaitable<void> block_submission_task(std::shared_ptr<RpcClient> client,
                                            std::shared_ptr<SharedStats> stats,
                                            FoundBlockReceiver receiver,
                                            std::shared_ptr<std::atomic<bool>> running);

}  // namespace zol
