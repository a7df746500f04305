#pragma once
// Records the node sends back, and the values derived from them.

#include <cstdint>
#include <string>

#include "utils/result.hpp"

namespace zol {

// Result of get_info. Every key is required.
struct NodeInfo {
    std::uint64_t height = 0;
    std::uint64_t difficulty = 0;
    std::uint64_t target = 0;
    std::uint64_t tx_pool_size = 0;
    std::uint64_t alt_blocks_count = 0;
    std::uint64_t outgoing_connections_count = 0;
    std::uint64_t incoming_connections_count = 0;
    std::uint64_t white_peerlist_size = 0;
    bool synchronized = false;
    std::string status;  // "OK" when the node is healthy

    bool operator==(const NodeInfo&) const = default;
};

// Result of get_block_template. Every key but `prev_hash` is required.
struct BlockTemplate {
    std::uint64_t difficulty = 0;
    std::uint64_t height = 0;
    std::string blocktemplate_blob;  // hex of the whole block; the nonce goes in at byte 39
    std::string blockhashing_blob;   // hex of what the workers hash; byte 0 = major version
    std::uint64_t expected_reward = 0;
    std::uint64_t seed_height = 0;
    std::string seed_hash;
    std::string prev_hash;  // empty when the node leaves it out

    // The block major version: the first two characters of
    // `blockhashing_blob` read as a base-16 number. Errors:
    // "blockhashing_blob too short" and
    // "Failed to parse major_version: invalid digit found in string".
    Result<std::uint8_t> major_version() const;

    // Major version 12 or above; false when the version cannot be read.
    bool requires_randomx() const;

    bool operator==(const BlockTemplate&) const = default;
};

// Result of submit_block.
struct SubmitBlockResponse {
    std::string status;  // the node's verdict, shown as received

    bool operator==(const SubmitBlockResponse&) const = default;
};

// Estimated network hash rate in KH/s for a difficulty, taking one block per
// 60 seconds: difficulty / 60 / 1000.
double network_hashrate_khs(std::uint64_t difficulty);

}  // namespace zol
