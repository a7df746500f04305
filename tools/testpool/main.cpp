// zol-testpool: a local Stratum pool for trying the miner. It listens on
// 127.0.0.1 (plain or TLS), speaks either dialect, can own the nonce's top
// byte like a NiceHash proxy, sends a new job every period, verifies every share with the
// proof-of-work engine (RandomX from major version 12, keyed by a seed hash
// it chooses) and logs each share it checks.

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "testpool/test_pool.hpp"

int main(int argc, char** argv) {
    zol::testpool::TestPoolOptions options;
    options.port = 3333;
    unsigned major_version = options.major_version;
    unsigned job_period_seconds = 60;

    CLI::App app{"Local Stratum test pool for zol-miner"};
    app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0: any free port)")
        ->capture_default_str();
    app.add_option("--major-version", major_version, "Block major version of the job blobs")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    app.add_option("--share-diff", options.share_diff, "Share difficulty of the jobs")
        ->capture_default_str();
    app.add_option("--job-period", job_period_seconds, "Seconds between new jobs (0: never)")
        ->capture_default_str();
    app.add_option("--seed-every", options.seed_every,
                   "New RandomX seed hash after this many jobs (major version 12+; 0: never)")
        ->capture_default_str();
    std::string dialect = "zolnet";
    app.add_option("--dialect", dialect, "Stratum dialect: zolnet or cryptonote")
        ->check(CLI::IsMember({"zolnet", "cryptonote"}))
        ->capture_default_str();
    app.add_option("--tls-cert", options.tls_cert, "Serve TLS with this certificate (PEM)")
        ->check(CLI::ExistingFile);
    app.add_option("--tls-key", options.tls_key, "Private key of --tls-cert (PEM)")
        ->check(CLI::ExistingFile);
    app.add_flag("--nicehash", options.nicehash,
                 "Own the nonce's top byte (blob byte 42) and announce the NiceHash extension");
    CLI11_PARSE(app, argc, argv);
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        std::cerr << "Error: --tls-cert and --tls-key go together\n";
        return 2;
    }
    options.dialect =
        dialect == "cryptonote" ? zol::PoolDialect::Cryptonote : zol::PoolDialect::Zolnet;
    options.major_version = static_cast<std::uint8_t>(major_version);
    options.job_period = std::chrono::seconds(job_period_seconds);

    // Wait for Ctrl+C or SIGTERM on this thread; the pool's threads inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    zol::testpool::TestPool pool(options);
    if (auto started = pool.start(); !started) {
        std::cerr << "Error: " << started.error().message << '\n';
        return 1;
    }
    std::cout << "zol-testpool listening on 127.0.0.1:" << pool.port() << " ("
              << zol::dialect_name(options.dialect) << (options.tls_cert.empty() ? "" : ", TLS")
              << (options.nicehash ? ", NiceHash" : "") << ")" << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    pool.stop();
    const auto counts = pool.share_counts();
    std::cout << "Shares accepted: " << counts.accepted << ", rejected: " << counts.rejected
              << std::endl;
    return 0;
}
