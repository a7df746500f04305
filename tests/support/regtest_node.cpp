/*
 * Runs a private monerod and talks to it with JSON-RPC over libcurl. The constructor picks the
 * data directory and ports once, and start() reuses them, which is what lets restart() continue on
 * the same chain at another difficulty. start() returns only after a get_info call has succeeded,
 * so callers can use the node at once. Requests go from call() through post(), and both report
 * failure as std::runtime_error, which start() takes as not ready yet.
 */
#include "support/regtest_node.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace zol::test {
namespace {

constexpr const char* kMonerod = "/usr/bin/monerod";

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to choose one; getsockname
    // then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// libcurl takes a return value other than the number of bytes it passed as a write error and ends
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// POSTs `body` to `url`; the reply body, or an exception.
std::string post(const std::string& url, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        throw std::runtime_error("curl_easy_init failed");
    std::string reply;
    // libcurl keeps only pointers to this list and to the request body, so both must live until
    // the transfer is done.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole test
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // An HTTP error status still counts as CURLE_OK here, because CURLOPT_FAILONERROR is not set;
    // call() judges the reply by its content.
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("node request failed: ") + curl_easy_strerror(rc));
    return reply;
}

}  // namespace

RegtestNode::RegtestNode(std::uint64_t difficulty) {
    if (::access(kMonerod, X_OK) != 0)
        throw std::runtime_error(std::string(kMonerod) + " is missing: install Debian's monero");
    std::random_device random;
    // The process id and a random number keep the directories of parallel tests and of several
    // nodes in one test apart.
    data_dir_ = std::filesystem::temp_directory_path() /
                ("zol-regtest-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(data_dir_);
    rpc_port_ = free_port();
    p2p_port_ = free_port();
    start(difficulty);
}

RegtestNode::~RegtestNode() {
    // An exception that left the destructor would end the test program.
    try {
        stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
}

std::string RegtestNode::url() const {
    return "http://127.0.0.1:" + std::to_string(rpc_port_) + "/json_rpc";
}

void RegtestNode::start(std::uint64_t difficulty) {
    ChildOptions options;
    options.program = kMonerod;
    // --keep-fakechain matters for restart(): without it monerod drops the existing
    // regression-test chain when it starts.
    options.args = {"--regtest",
                    "--offline",
                    "--fixed-difficulty",
                    std::to_string(difficulty),
                    "--keep-fakechain",
                    "--data-dir",
                    data_dir_.string(),
                    "--rpc-bind-ip",
                    "127.0.0.1",
                    "--rpc-bind-port",
                    std::to_string(rpc_port_),
                    "--p2p-bind-ip",
                    "127.0.0.1",
                    "--p2p-bind-port",
                    std::to_string(p2p_port_),
                    "--no-zmq",
                    "--no-igd",
                    "--non-interactive",
                    "--log-level",
                    "0"};
    options.env = inherited_environment({}, {});
    process_ = std::make_unique<ChildProcess>(options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            // Until the RPC port is open this throws, and the loop tries again after 100 ms.
            call("get_info");
            return;
        } catch (const std::runtime_error&) {
        }
        // When both streams have ended there is no node left to wait for, so the rest of the 60
        // seconds is skipped.
        if (process_->output_ended())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("monerod did not come up:\n" + log());
}

void RegtestNode::stop() {
    if (!process_)
        return;
    process_->send_signal(SIGTERM);
    // An orderly exit gets 60 seconds; after that wait_exit() itself kills the process and returns
    // nothing.
    if (!process_->wait_exit(std::chrono::seconds(60)))
        process_->kill();
    process_.reset();
}

void RegtestNode::restart(std::uint64_t difficulty) {
    stop();
    start(difficulty);
}

nlohmann::json RegtestNode::call(const std::string& method, const nlohmann::json& params) const {
    const nlohmann::json request{
        {"jsonrpc", "2.0"}, {"id", "0"}, {"method", method}, {"params", params}};
    // With exceptions off, a malformed reply parses to a discarded value, which is not an object
    // and so fails the check below like any other bad reply.
    const nlohmann::json reply = nlohmann::json::parse(post(url(), request.dump()), nullptr, false);
    // A JSON-RPC error reply has an "error" member in place of "result"; the message quotes the
    // whole reply.
    if (!reply.is_object() || !reply.contains("result"))
        throw std::runtime_error("node call " + method + " failed: " + reply.dump());
    return reply["result"];
}

// Covers the current run only, as stop() discards the process and its output. Standard error
// follows all of standard output, so the lines are not in order of time.
std::string RegtestNode::log() const {
    return process_ ? process_->out() + process_->err() : std::string();
}

}  // namespace zol::test
