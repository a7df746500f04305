#pragma once
// A real CryptoNote node for solo-mode tests: monerod (Debian's monero
// package) in regression-test mode, offline, at a fixed difficulty, with its
// own data directory and its RPC and P2P ports on 127.0.0.1. Its templates are
// RandomX (major version 16) and it validates every block it is given.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace zol::test {

class RegtestNode {
  public:
    // Starts the node and waits until its RPC answers; throws
    // std::runtime_error when monerod is missing or does not come up.
    explicit RegtestNode(std::uint64_t difficulty);
    ~RegtestNode();  // stops the node, removes its data directory
    RegtestNode(const RegtestNode&) = delete;
    RegtestNode& operator=(const RegtestNode&) = delete;

    // "http://127.0.0.1:<port>/json_rpc"
    std::string url() const;

    // Stops the node (SIGTERM, so that its latest blocks are kept) and starts
    // it again on the same data directory and ports.
    void restart(std::uint64_t difficulty);

    // The result of a JSON-RPC call; throws std::runtime_error on failure.
    nlohmann::json call(const std::string& method,
                        const nlohmann::json& params = nlohmann::json::object()) const;

    // The node's log so far.
    std::string log() const;

  private:
    void start(std::uint64_t difficulty);
    void stop();

    std::filesystem::path data_dir_;
    std::uint16_t rpc_port_ = 0;
    std::uint16_t p2p_port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// A valid public address of the node's network: the node refuses to make a
// template for anything else.
inline const std::string kRegtestWallet =
    "44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP"
    "3A";

}  // namespace zol::test
