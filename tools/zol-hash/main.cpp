// zol-hash: the CryptoNight hash of blobs given in hex, and a hash-rate
// benchmark per variant.
//
//   zol-hash --variant V [--height H] HEX...
//   zol-hash --bench [--variant V] [--threads T] [--intensity N] [--seconds S] [--runs R]
//     without --intensity: the miner's default, the intensity measured by its
//     tuner in this process (once per variant, before the first run)
//   zol-hash --variant rx ... (RandomX: see randomx_command.hpp)
//
// The switches zol_USE_SOFTWARE_AES and zol_USE_CNV4_JIT apply as in the miner.

#include <CLI/CLI.hpp>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "crypto/cryptonight.hpp"
#include "main/run_timings.hpp"
#include "mining/intensity_tuner.hpp"
#include "pow/cryptonight_engine.hpp"
#include "pow/pow_engine.hpp"
#include "randomx_command.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/processor_model.hpp"

namespace {

constexpr std::size_t kBlobSize = 76;
constexpr std::uint64_t kBenchHeight = 1806260;

using zol::crypto::CnVariant;

int hash_blobs(CnVariant variant, std::uint64_t height, const std::vector<std::string>& hexes) {
    // Check every argument before printing anything.
    std::vector<std::vector<std::uint8_t>> blobs;
    for (std::size_t i = 0; i < hexes.size(); ++i) {
        auto bytes = zol::from_hex(hexes[i]);
        if (!bytes) {
            std::fprintf(stderr, "Error: argument %zu is not valid hex: %s\n", i + 1,
                         bytes.error().message.c_str());
            return 1;
        }
        if (variant == CnVariant::V1 && bytes->size() < zol::crypto::kVariant1MinimumInput) {
            std::fprintf(stderr,
                         "Error: argument %zu: variant 1 needs at least %zu bytes, got %zu\n",
                         i + 1, zol::crypto::kVariant1MinimumInput, bytes->size());
            return 1;
        }
        blobs.push_back(std::move(*bytes));
    }
    std::unique_ptr<zol::crypto::CryptoNightMemory> memory;
    try {
        memory = std::make_unique<zol::crypto::CryptoNightMemory>();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: cannot allocate hashing memory\n");
        return 1;
    }
    for (const auto& blob : blobs) {
        const std::uint8_t* input = blob.data();
        std::uint8_t hash[1][32];
        zol::crypto::cryptonight_hash_lanes(*memory, &input, blob.size(), hash, 1, variant, height);
        std::printf("%s\n", zol::to_hex(hash[0]).c_str());
    }
    return 0;
}

// A blob of the variant's major version.
std::vector<std::uint8_t> bench_blob(CnVariant variant) {
    std::vector<std::uint8_t> blob(kBlobSize);
    for (std::size_t i = 0; i < kBlobSize; ++i)
        blob[i] = static_cast<std::uint8_t>(i * 7 + 3);
    blob[0] = zol::crypto::first_major_version_of(variant);
    return blob;
}

// What `--intensity auto` chooses for the variant on `threads` threads: the
// miner's tuner, driven as the mining threads drive it (its log lines go to
// standard error). Nothing is read from or written to the intensity cache.
unsigned tune_variant(CnVariant variant, unsigned threads) {
    const std::uint64_t height = variant == CnVariant::R ? kBenchHeight : 0;
    zol::TunerSettings settings;
    settings.timings = zol::build_tuner_timings();
    settings.threads = threads;
    settings.processor = zol::processor_model();
    zol::IntensityTuner tuner(std::move(settings));
    using Clock = zol::IntensityTuner::Clock;

    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const zol::HashingBlob blob = zol::HashingBlob::from_bytes(bench_blob(variant)).value();
            const zol::CryptoNightEngine engine(blob.major_version());
            std::unique_ptr<zol::PowHasher> hasher;
            std::uint32_t lanes = 0;
            std::vector<zol::Hash> hashes;
            std::uint32_t nonce = t << 24;
            while (!tuner.chosen(variant)) {
                const std::uint32_t wanted = tuner.lanes_for(variant, Clock::now());
                if (wanted != lanes) {
                    hasher = engine.make_hasher(wanted, std::move(hasher));
                    lanes = wanted;
                    hashes.resize(lanes);
                }
                const auto began = Clock::now();
                static_cast<void>(hasher->hash_batch(blob, nonce, 1, hashes, height));
                tuner.record(variant, t, lanes, lanes, began, Clock::now() - began);
                nonce += lanes;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    return *tuner.chosen(variant);
}

// One timed run; prints its line and returns the rate in hashes per second.
// `tuned`: the intensity came from the tuner.
double bench_variant(CnVariant variant, unsigned threads, unsigned intensity, unsigned seconds,
                     bool tuned) {
    const std::uint64_t height = variant == CnVariant::R ? kBenchHeight : 0;
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> counts(threads, 0);
    std::barrier ready(static_cast<std::ptrdiff_t>(threads) + 1);

    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // The miner's own path: the engine's hasher for the variant's
            // major version, a batch of `intensity` nonces at a time.
            const zol::HashingBlob blob = zol::HashingBlob::from_bytes(bench_blob(variant)).value();
            const zol::CryptoNightEngine engine(blob.major_version());
            auto hasher = engine.make_hasher(intensity);
            std::vector<zol::Hash> hashes(intensity);
            // Each thread starts its nonces in its own range.
            std::uint32_t nonce = t << 24;
            const auto next_batch = [&] {
                static_cast<void>(hasher->hash_batch(blob, nonce, 1, hashes, height));
                nonce += intensity;
            };
            next_batch();  // warm-up: memory and program
            ready.arrive_and_wait();
            std::uint64_t done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                next_batch();
                done += intensity;
            }
            counts[t] = done;
        });
    }

    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& worker : workers)
        worker.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::uint64_t total = 0;
    for (const auto count : counts)
        total += count;
    const double rate = elapsed > 0 ? static_cast<double>(total) / elapsed : 0.0;
    std::printf("variant %d: %.2f H/s (%.2f H/s per thread, %u thread%s, intensity %u%s, %u s)\n",
                zol::crypto::cn_variant_number(variant), rate, rate / threads, threads,
                threads == 1 ? "" : "s", intensity, tuned ? " (auto)" : "", seconds);
    std::fflush(stdout);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    if (zol::tools::selects_randomx(argc, argv))
        return zol::tools::run_randomx_command(argc, argv);
    CLI::App app{"CryptoNight hashes of hex blobs, or a hash-rate benchmark", "zol-hash"};

    int variant = 0;
    std::uint64_t height = 0;
    std::vector<std::string> hexes;
    bool bench = false;
    unsigned threads = 0;
    unsigned seconds = 10;
    unsigned intensity = 0;  // 0: auto
    unsigned runs = 1;

    auto* variant_option =
        app.add_option("--variant", variant, "CryptoNight variant: 0, 1, 2 (3 as 2), 4 (5 as 4)")
            ->check(CLI::Range(0, 5));
    auto* height_option =
        app.add_option("--height", height, "Block height, the seed of the variant-4 program");
    auto* hex_option = app.add_option("hex", hexes, "Blobs to hash, in hex (nonce included)");
    auto* bench_flag = app.add_flag("--bench", bench, "Measure the hash rate");
    auto* threads_option =
        app.add_option("--threads", threads, "Benchmark threads (default: all usable processors)")
            ->check(CLI::Range(1u, 1024u));
    auto* seconds_option =
        app.add_option("--seconds", seconds, "Benchmark seconds per variant (default: 10)")
            ->check(CLI::Range(1u, 86400u));
    auto* intensity_option =
        app.add_option("--intensity", intensity,
                       "Benchmark hashes in flight per thread, 1 to 5 (default: measured, as "
                       "the miner's auto)")
            ->check(CLI::Range(1u, static_cast<unsigned>(zol::crypto::kMaxLanes)));
    auto* runs_option =
        app.add_option("--runs", runs, "Benchmark runs per variant, then their median (default: 1)")
            ->check(CLI::Range(1u, 1000u));
    bench_flag->excludes(height_option)->excludes(hex_option);
    runs_option->needs(bench_flag);
    intensity_option->needs(bench_flag);
    threads_option->needs(bench_flag);
    seconds_option->needs(bench_flag);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    if (!bench) {
        if (variant_option->count() == 0 || hexes.empty()) {
            std::fprintf(stderr, "Error: give --variant and at least one hex blob, or --bench\n%s",
                         app.help().c_str());
            return 2;
        }
        return hash_blobs(zol::crypto::cn_variant_from_number(variant), height, hexes);
    }

    if (threads == 0)
        threads = zol::tools::usable_processors();
    std::vector<CnVariant> variants = {CnVariant::V0, CnVariant::V1, CnVariant::V2, CnVariant::R};
    if (variant_option->count() > 0)
        variants = {zol::crypto::cn_variant_from_number(variant)};
    // The variants take turns in every run, so a load that drifts during the
    // benchmark weighs on all of them alike.
    std::vector<std::vector<double>> rates(variants.size());
    const bool tuned = intensity_option->count() == 0;
    std::vector<unsigned> intensities(variants.size(), intensity);
    if (tuned) {
        zol::log::setup_logging();
        for (std::size_t i = 0; i < variants.size(); ++i)
            intensities[i] = tune_variant(variants[i], threads);
    }
    for (unsigned run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < variants.size(); ++i)
            rates[i].push_back(bench_variant(variants[i], threads, intensities[i], seconds, tuned));
    }
    if (runs > 1) {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            std::printf("variant %d: median %.2f H/s of %u runs (%u thread%s, intensity %u%s)\n",
                        zol::crypto::cn_variant_number(variants[i]), zol::tools::median(rates[i]),
                        runs, threads, threads == 1 ? "" : "s", intensities[i],
                        tuned ? " (auto)" : "");
        }
    }
    return 0;
}
