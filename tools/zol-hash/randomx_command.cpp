/*
 * Hashes hex blobs with RandomX under a given seed, or measures the RandomX hash rate. The entry
 * point scans the raw arguments first, so that main can hand over before its own parser sees them,
 * then parses them into one settings object that both modes turn into a shared context. Setting
 * the seed on that context builds the cache or dataset, and this has to succeed before hashers
 * made from the context are used. The benchmark keeps one context for all its runs and gives each
 * thread its own hasher, which may override the JIT or machine choice. Exit status 2 means wrong
 * usage, 1 a failure while working.
 */
#include "randomx_command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "pow/randomx_context.hpp"
#include "pow/randomx_hasher.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace zol::tools {

namespace {

constexpr std::size_t kBenchBlobSize = 76;
// Nonces per hash_batch call in the timed loop; the nonce and the hash count both advance by this
// number.
constexpr std::size_t kBenchBatch = 4;

// The choices both modes share. The parser admits only the listed texts for `jit`, `machine` and
// `dataset_kernel`, so the code that reads them doesn't check them again.
struct Settings {
    bool fast_mode = false;
    std::string jit = "plain";
    // Threads that build the dataset, not the ones that hash. The benchmark raises it to its
    // largest thread count; plain hashing leaves it at 1.
    unsigned threads = 1;
    std::string dataset_kernel;  // empty: rx::best_dataset_kernel()
    std::string machine;         // empty: the miner's choice
};

// Looks the name up in the same list that supplies the names the parser accepts, so a name given
// by the user is found. A name that matches no kernel gives nullopt, which leaves the choice to
// the context.
std::optional<crypto::rx::DatasetKernel> kernel_named(const std::string& name) {
    for (const auto kernel : crypto::rx::kDatasetKernels) {
        if (name == crypto::rx::dataset_kernel_name(kernel))
            return kernel;
    }
    return std::nullopt;
}

// Translates the texts into context options. "compare" isn't an option of the context: for `jit`
// it yields a plain JIT context, for `machine` it leaves the default, and each measured side then
// sets its own value in its hashers.
Result<std::shared_ptr<RandomXContext>> make_context(const Settings& settings) {
    RandomXOptions options;
    options.mode = settings.fast_mode ? RandomXMode::Fast : RandomXMode::Light;
    options.jit = settings.jit != "off";
    options.secure_jit = settings.jit == "secure";
    options.dataset_threads = settings.threads;
    options.dataset_kernel = kernel_named(settings.dataset_kernel);
    // Assigned only for an explicit choice, so that an empty text or "compare" keeps the option's
    // default.
    if (settings.machine == "own" || settings.machine == "library")
        options.own_machine = settings.machine == "own";
    return RandomXContext::create(std::move(options));
}

// Prints one hash per line in argument order. Decoding comes before the context is made, so a bad
// argument fails before the costly cache or dataset build.
int hash_blobs(const Settings& settings, const std::string& seed_hex,
               const std::vector<std::string>& hexes) {
    // Check every argument before printing anything.
    auto seed = from_hex(seed_hex);
    // The order of the tests matters: the size may be read only once decoding is known to have
    // succeeded. The message below makes the same distinction and adds the decoder's text only
    // when there is one.
    if (!seed || seed->empty() || seed->size() > kMaxRandomXSeedSize) {
        std::fprintf(stderr, "Error: --seed needs 1 to %zu bytes of hex%s%s\n", kMaxRandomXSeedSize,
                     seed ? "" : ": ", seed ? "" : seed.error().message.c_str());
        return 1;
    }
    std::vector<std::vector<std::uint8_t>> blobs;
    for (std::size_t i = 0; i < hexes.size(); ++i) {
        auto bytes = from_hex(hexes[i]);
        if (!bytes) {
            std::fprintf(stderr, "Error: argument %zu is not valid hex: %s\n", i + 1,
                         bytes.error().message.c_str());
            return 1;
        }
        blobs.push_back(std::move(*bytes));
    }

    auto context = make_context(settings);
    if (!context) {
        std::fprintf(stderr, "Error: %s\n", context.error().message.c_str());
        return 1;
    }
    // Builds the cache or dataset for this seed; the hasher below is then asked for the same seed
    // on each call.
    if (auto set = (*context)->set_seed(*seed); !set) {
        std::fprintf(stderr, "Error: %s\n", set.error().message.c_str());
        return 1;
    }
    RandomXHasher hasher(*context);
    for (const auto& blob : blobs) {
        Hash hash{};
        auto outcome = hasher.hash(*seed, blob, hash);
        // Two ways to fail: an error with its own message, or a result other than Hashed, for
        // which no hash may be printed. The result is dereferenced only after the first test
        // passes.
        if (!outcome || *outcome != HashOutcome::Hashed) {
            std::fprintf(stderr, "Error: %s\n",
                         outcome ? "the seed changed" : outcome.error().message.c_str());
            return 1;
        }
        std::printf("%s\n", to_hex(hash).c_str());
    }
    return 0;
}

// What one side of a comparison overrides in each thread's hasher.
struct Side {
    const char* label;  // "" when nothing is compared
    // Empty means no override; at most one of the two is set in the sides that the benchmark
    // makes.
    std::optional<bool> secure_jit;
    std::optional<bool> own_machine;
};

// Hashes with `threads` threads for `seconds`; the hash rate, or nothing when
// a thread failed.
std::optional<double> measure(const std::shared_ptr<RandomXContext>& context,
                              const std::vector<std::uint8_t>& seed, unsigned threads,
                              unsigned seconds, const Side& side) {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<double> rates(threads, 0.0);
    // One place more than there are workers, for the calling thread: 4 threads make 5 parties. The
    // timed period thus starts only after every worker has finished its warm-up.
    std::barrier ready(static_cast<std::ptrdiff_t>(threads) + 1);

    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        // `t` is copied because the loop changes it. The rest is captured by reference, which
        // holds because all workers are joined before this function returns.
        workers.emplace_back([&, t] {
            RandomXHasher hasher(context, side.secure_jit, side.own_machine);
            std::vector<std::uint8_t> blob(kBenchBlobSize);
            for (std::size_t i = 0; i < blob.size(); ++i)
                blob[i] = static_cast<std::uint8_t>(i * 7 + 3);
            // Byte 0 of a blob is its major version, and jobs carry a RandomX seed from version 12
            // on.
            blob[0] = 12;
            std::vector<Hash> hashes(kBenchBatch);
            // Each thread starts its nonces in its own range; the first batch warms up.
            std::uint32_t nonce = t << 24;
            // A span of one hash makes this a batch of a single nonce, which is enough to warm up.
            // It isn't counted in the rate.
            auto outcome = hasher.hash_batch(seed, blob, nonce, 1, std::span(hashes).first(1));
            if (!outcome || *outcome != HashOutcome::Hashed)
                failed = true;
            // Reached even after a failed warm-up. A thread that returned early would leave the
            // others and the caller waiting at the barrier for good; the loop condition ends the
            // work instead.
            ready.arrive_and_wait();
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t done = 0;
            auto last = start;
            // One thread's failure ends the loops of all, though the caller still sleeps out its
            // full period before it reports.
            while (!stop.load(std::memory_order_relaxed) && !failed) {
                nonce += kBenchBatch;
                outcome = hasher.hash_batch(seed, blob, nonce, 1, hashes);
                if (!outcome || *outcome != HashOutcome::Hashed) {
                    failed = true;
                    break;
                }
                done += kBenchBatch;
                last = std::chrono::steady_clock::now();
            }
            // Up to the end of this thread's last batch, so no batch is cut off.
            const std::chrono::duration<double> elapsed = last - start;
            // Each thread divides by its own time: 800 hashes whose last batch ended after 10.2 s
            // give 78.4 H/s, even if `seconds` was 10. With no finished batch `last` equals
            // `start`, and the test avoids dividing by zero.
            rates[t] = elapsed.count() > 0 ? static_cast<double>(done) / elapsed.count() : 0.0;
        });
    }

    ready.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& worker : workers)
        worker.join();
    // Read after the joins, when no worker can still set it. The joins also make the entries of
    // `rates` visible here; each thread wrote only its own, so they need no lock.
    if (failed) {
        std::fprintf(stderr, "Error: a hashing thread failed\n");
        return std::nullopt;
    }
    // The rates are summed, rather than the hashes, because the threads stop at slightly different
    // times.
    double rate = 0;
    for (const double r : rates)
        rate += r;
    return rate;
}

// The cache or dataset is built once (the dataset by the most threads asked
// for); then each thread count is measured `runs` times. With `--jit
// compare` the W^X and plain JIT take turns in each run, with `--machine
// compare` our machine and the library's: one process, so both sides see the
// same level of the machine.
int bench(const Settings& settings, const std::vector<unsigned>& thread_counts, unsigned seconds,
          unsigned runs) {
    auto created = make_context(settings);
    if (!created) {
        std::fprintf(stderr, "Error: %s\n", created.error().message.c_str());
        return 1;
    }
    const std::shared_ptr<RandomXContext> context = *created;
    // A fixed pattern, so that every benchmark works on the same seed. The cast keeps the low
    // eight bits: index 1 gives 0xa5 ^ 29 = 0xb8, and index 9 gives 0xa5 ^ 261 = 0x1a0, stored as
    // 0xa0.
    std::vector<std::uint8_t> seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 29));

    // Times only the seed's cache or dataset build; creating the context is already done.
    const auto build_start = std::chrono::steady_clock::now();
    if (auto set = context->set_seed(seed); !set) {
        std::fprintf(stderr, "Error: %s\n", set.error().message.c_str());
        return 1;
    }
    const std::chrono::duration<double> build = std::chrono::steady_clock::now() - build_start;
    const bool fast = context->mode() == RandomXMode::Fast;
    const std::string mode(randomx_mode_name(context->mode()));
    std::printf("rx %s mode: %s built in %.2f s (%u thread%s); %s\n", mode.c_str(),
                fast ? "dataset" : "cache", build.count(), fast ? settings.threads : 1,
                fast && settings.threads != 1 ? "s" : "", context->describe_flags().c_str());
    std::fflush(stdout);

    // Without a comparison there is one side that overrides nothing. The two tests below can't
    // both apply, since the argument check refuses both comparisons together.
    std::vector<Side> sides{{"", std::nullopt, std::nullopt}};
    if (settings.jit == "compare")
        sides = {{"JIT secure", true, std::nullopt}, {"JIT plain", false, std::nullopt}};
    if (settings.machine == "compare")
        sides = {{"own machine", std::nullopt, true}, {"library machine", std::nullopt, false}};
    const bool compare = sides.size() == 2;
    for (const unsigned threads : thread_counts) {
        // Indexed by side, not by turn, so alternating the order doesn't mix the sides' results.
        // Without a comparison only the first is filled.
        std::vector<double> rates[2];
        for (unsigned run = 0; run < runs; ++run) {
            // With two sides, run 0 measures sides 0, 1 and run 1 measures 1, 0.
            for (unsigned turn = 0; turn < sides.size(); ++turn) {
                // Alternate which side goes first, so a drifting load favours neither.
                const unsigned which = compare ? (run + turn) % 2 : 0;
                const Side& side = sides[which];
                const auto rate = measure(context, seed, threads, seconds, side);
                if (!rate)
                    return 1;
                rates[which].push_back(*rate);
                const LargePageCount pages = context->large_pages();
                std::printf(
                    "rx %s%s%s: %.2f H/s (%.2f H/s per thread, %u thread%s, %u s); large "
                    "pages: %u of %u allocations\n",
                    mode.c_str(), compare ? " " : "", side.label, *rate, *rate / threads, threads,
                    threads == 1 ? "" : "s", seconds, pages.granted, pages.total);
                std::fflush(stdout);
            }
        }
        // A single run has no median worth a line of its own, but a comparison prints its summary
        // even then, as the median of one value is that value.
        if (!compare && runs > 1) {
            std::printf("rx %s, %u thread%s: median %.2f H/s of %u runs\n", mode.c_str(), threads,
                        threads == 1 ? "" : "s", median(rates[0]), runs);
        } else if (compare) {
            const double first = median(rates[0]);
            const double second = median(rates[1]);
            std::printf("rx %s, %u thread%s: medians %s %.2f H/s, %s %.2f H/s: ", mode.c_str(),
                        threads, threads == 1 ? "" : "s", sides[0].label, first, sides[1].label,
                        second);
            // The secure side is first and plain second: 90 against 100 H/s prints 10.0 %, and a
            // negative figure means secure was faster. For machines, 110 against 100 H/s prints
            // 1.100.
            if (settings.jit == "compare") {
                std::printf("secure costs %.1f %%\n",
                            second > 0 ? 100.0 * (second - first) / second : 0.0);
            } else {
                std::printf("own/library %.3f\n", second > 0 ? first / second : 0.0);
            }
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

// Recognises both spellings, "--variant=rx" and "--variant rx", at any position. It must run
// before main's parser, which accepts only numbers for this option. The bound on i + 1 covers a
// trailing "--variant" without a value.
bool selects_randomx(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--variant=rx" ||
            (arg == "--variant" && i + 1 < argc && std::string_view(argv[i + 1]) == "rx"))
            return true;
    }
    return false;
}

int run_randomx_command(int argc, const char* const* argv) {
    CLI::App app{"RandomX hashes of hex blobs, or a RandomX hash-rate benchmark", "zol-hash"};
    std::string variant;
    std::string seed_hex;
    std::vector<std::string> hexes;
    bool bench_flag = false;
    Settings settings;
    std::vector<unsigned> thread_counts;
    unsigned seconds = 10;
    unsigned runs = 1;

    // Declared because the same arguments are parsed again here and an unknown option would be an
    // error; the value isn't used afterwards.
    app.add_option("--variant", variant, "rx: RandomX")->required()->check(CLI::IsMember({"rx"}));
    auto* seed_option = app.add_option("--seed", seed_hex, "The seed hash (RandomX key), in hex");
    auto* hex_option = app.add_option("hex", hexes, "Inputs to hash, in hex, hashed as given");
    auto* bench_option = app.add_flag("--bench", bench_flag, "Measure the hash rate");
    app.add_flag("--fast-mode", settings.fast_mode,
                 "Fast mode: the 2080 MiB dataset instead of the 256 MiB cache");
    app.add_option("--jit", settings.jit,
                   "plain (default): JIT with writable and executable pages; secure: JIT with W^X "
                   "pages; off: interpreter; compare (--bench): secure and plain in turns")
        ->check(CLI::IsMember({"secure", "plain", "off", "compare"}));
    app.add_option("--machine", settings.machine,
                   "Fast mode with the JIT: own, our machine; library, the library's "
                   "(default: ours with --jit secure, the library's with --jit plain, as the "
                   "miner); compare (--bench): both in turns")
        ->check(CLI::IsMember({"own", "library", "compare"}));
    std::vector<std::string> kernel_names;
    for (const auto kernel : crypto::rx::kDatasetKernels)
        kernel_names.emplace_back(crypto::rx::dataset_kernel_name(kernel));
    app.add_option("--dataset-kernel", settings.dataset_kernel,
                   "Fast mode: compute the dataset items with portable code, AVX2, AVX-512 or "
                   "the programs compiled (default: AVX-512 where this processor runs it, "
                   "else compiled)")
        ->check(CLI::IsMember(kernel_names));
    auto* threads_option =
        app.add_option("--threads", thread_counts,
                       "Benchmark threads, or several counts (1,2) measured in turn; the most "
                       "of them build the dataset (default: all usable processors)")
            ->delimiter(',')
            ->check(CLI::Range(1u, 1024u));
    auto* runs_option =
        app.add_option("--runs", runs, "Benchmark runs per thread count (default: 1)")
            ->check(CLI::Range(1u, 100u));
    auto* seconds_option = app.add_option("--seconds", seconds, "Benchmark seconds (default: 10)")
                               ->check(CLI::Range(1u, 86400u));
    // Conflicting or missing companions surface as parse errors, so they end with status 2 like
    // any other wrong usage.
    bench_option->excludes(seed_option)->excludes(hex_option);
    threads_option->needs(bench_option);
    seconds_option->needs(bench_option);
    runs_option->needs(bench_option);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints the help or the error. Asking for help gives 0; the library's various error codes
        // are all folded into 2.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    // Both sides of this comparison run on one dataset and one JIT setting, and a JIT comparison
    // would fill the same two sides.
    if (settings.machine == "compare" && (!bench_flag || !settings.fast_mode ||
                                          settings.jit == "off" || settings.jit == "compare")) {
        std::fprintf(stderr,
                     "Error: --machine compare needs --bench, --fast-mode and the JIT (not --jit "
                     "off or compare)\n");
        return 2;
    }
    log::setup_logging();
    if (!bench_flag) {
        if (seed_option->count() == 0 || hexes.empty()) {
            std::fprintf(stderr, "Error: give --seed and at least one hex blob, or --bench\n%s",
                         app.help().c_str());
            return 2;
        }
        return hash_blobs(settings, seed_hex, hexes);
    }
    if (thread_counts.empty())
        thread_counts.push_back(usable_processors());
    // The dataset is built once for all counts, so it gets the largest: "1,2" builds with 2
    // threads, then measures with 1 and with 2. The default added above ensures the list isn't
    // empty.
    settings.threads = *std::max_element(thread_counts.begin(), thread_counts.end());
    return bench(settings, thread_counts, seconds, runs);
}

}  // namespace zol::tools
