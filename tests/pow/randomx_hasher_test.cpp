// RandomX through the shared context and the per-thread hasher: the published
// and block vectors in light mode (JIT, W^X JIT, interpreter), the block
// vectors in fast mode (the dataset kernel this processor picks), the kernel
// choice, batch lanes, seed changes while threads hash, and the fast-mode
// fallback.
//
// Tests that build a full 2 GiB dataset are in the RandomXFullDataset suite:
// ctest runs them one at a time (tests/pow/CMakeLists.txt), and sanitizer
// builds skip them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pow/dataset_builder.hpp"
#include "pow/randomx_context.hpp"
#include "pow/randomx_hasher.hpp"
#include "pow/sanitizer_build.hpp"
#include "support/log_capture.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "vector_file.hpp"

namespace zol {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kFullDatasetSkipped =
    "a full dataset takes minutes to build under a sanitizer; the sampled item comparisons "
    "(DatasetItems) cover the builder there";

struct Vector {
    Bytes key;
    Bytes input;
    std::string hash;
};

Bytes bytes_of(const std::string& hex) {
    auto bytes = from_hex(hex);
    if (!bytes)
        throw std::runtime_error("bad hex in randomx.txt: " + hex);
    return *bytes;
}

Bytes bytes_of_text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

const std::vector<Vector>& vectors() {
    static const std::vector<Vector> all = [] {
        std::vector<Vector> rows;
        for (const auto& row : test::read_vector_file("randomx.txt"))
            rows.push_back({bytes_of(row.at(0)), bytes_of(row.at(1)), row.at(2)});
        return rows;
    }();
    return all;
}

// The block vectors of the random seed: a 76-byte blob whose nonces differ.
struct BlockVectors {
    Bytes seed;
    Bytes blob;  // nonce bytes as in the first vector
    std::map<std::uint32_t, std::string> hash_by_nonce;
};

std::uint32_t nonce_of(const Bytes& blob) {
    std::uint32_t nonce = 0;
    for (int i = 3; i >= 0; --i)
        nonce = (nonce << 8) | blob[kNonceOffset + static_cast<std::size_t>(i)];
    return nonce;
}

Bytes with_nonce(Bytes blob, std::uint32_t nonce) {
    for (std::size_t i = 0; i < 4; ++i)
        blob[kNonceOffset + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    return blob;
}

const BlockVectors& block_vectors() {
    static const BlockVectors block = [] {
        BlockVectors b;
        for (const auto& v : vectors()) {
            if (v.input.size() != 76 || v.key.size() != 32 || v.key[0] == 0)
                continue;
            b.seed = v.key;
            b.blob = v.input;
            b.hash_by_nonce[nonce_of(v.input)] = v.hash;
        }
        return b;
    }();
    return block;
}

std::string hash_hex(RandomXHasher& hasher, const Bytes& seed, const Bytes& input) {
    Hash hash{};
    auto outcome = hasher.hash(seed, input, hash);
    if (!outcome)
        return "error: " + outcome.error().message;
    if (*outcome != HashOutcome::Hashed)
        return "stale seed";
    return to_hex(hash);
}

std::shared_ptr<RandomXContext> make_context(RandomXOptions options) {
    auto context = RandomXContext::create(std::move(options));
    if (!context)
        throw std::runtime_error(context.error().message);
    return *context;
}

// One light-mode cache with the default flags, shared by the tests of a process.
std::shared_ptr<RandomXContext> shared_light_context() {
    static const auto context = make_context({});
    return context;
}

void set_seed(RandomXContext& context, const Bytes& seed) {
    auto set = context.set_seed(seed);
    ASSERT_TRUE(set.ok()) << set.error().message;
}

struct LightConfig {
    const char* name;
    bool jit;
    bool secure;
};

class LightModeVectors : public testing::TestWithParam<LightConfig> {};

TEST_P(LightModeVectors, EveryVectorMatches) {
    const LightConfig config = GetParam();
    RandomXOptions options;
    options.jit = config.jit;
    options.secure_jit = config.secure;
    // The default flags share the process's cache.
    const auto context =
        config.jit && !config.secure ? shared_light_context() : make_context(std::move(options));
    EXPECT_EQ(context->mode(), RandomXMode::Light);
    EXPECT_EQ(context->jit(), config.jit) << "the JIT check failed on this machine";
    RandomXHasher hasher(context);
    for (const auto& v : vectors()) {
        set_seed(*context, v.key);
        EXPECT_EQ(hash_hex(hasher, v.key, v.input), v.hash)
            << "key " << to_hex(v.key) << " input " << to_hex(v.input);
    }
    EXPECT_EQ(context->secure_jit(), config.jit && config.secure);
}

INSTANTIATE_TEST_SUITE_P(Configs, LightModeVectors,
                         testing::Values(LightConfig{"SecureJit", true, true},
                                         LightConfig{"PlainJit", true, false},
                                         LightConfig{"Interpreter", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel asked for is the one the dataset is built with where this
// processor runs it, else the widest interpreting one it has; no dataset is
// built here.
TEST(RandomXFastMode, BuildsWithTheDatasetKernelAskedForWhereItRuns) {
    for (const auto kernel : crypto::rx::kDatasetKernels) {
        const auto name = crypto::rx::dataset_kernel_name(kernel);
        SCOPED_TRACE(std::string(name));
        RandomXOptions options;
        options.mode = RandomXMode::Fast;
        options.dataset_kernel = kernel;
        const auto context = make_context(std::move(options));
        ASSERT_EQ(context->mode(), RandomXMode::Fast);
        const auto expected = crypto::rx::dataset_kernel_runs_here(kernel)
                                  ? kernel
                                  : crypto::rx::widest_interpreting_kernel();
        EXPECT_EQ(context->dataset_kernel(), expected);
        EXPECT_NE(context->describe_flags().find(
                      fmt::format("dataset items {}", crypto::rx::dataset_kernel_name(expected))),
                  std::string::npos)
            << context->describe_flags();
    }
}

// Every lane of a batch must be the hash of the blob with that lane's nonce,
// including lanes whose nonce wrapped past 2^32 - 1.
TEST(RandomXHasher, BatchLanesEqualSingleHashes) {
    const auto& block = block_vectors();
    ASSERT_EQ(block.hash_by_nonce.size(), 8u);
    const auto context = shared_light_context();
    set_seed(*context, block.seed);
    RandomXHasher batcher(context);
    RandomXHasher single(context);

    struct Case {
        std::uint32_t first_nonce;
        std::uint32_t stride;
        std::size_t lanes;
    };
    const Case cases[] = {
        {0, 1, 6},                    // nonces 0-5, all vectors
        {0xfffffffd, 1, 5},           // wraps: ...fd, fe, ff, 0, 1
        {0xffffffff, 0x55008001, 3},  // ff, 55008000 (wrapped), aa010001
        {0x55008000, 0, 1},           // a batch of one
    };
    for (const auto& c : cases) {
        std::vector<Hash> out(c.lanes);
        auto outcome = batcher.hash_batch(block.seed, block.blob, c.first_nonce, c.stride, out);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        ASSERT_EQ(*outcome, HashOutcome::Hashed);
        std::uint32_t nonce = c.first_nonce;
        for (std::size_t lane = 0; lane < c.lanes; ++lane, nonce += c.stride) {
            SCOPED_TRACE(testing::Message() << "first " << c.first_nonce << " stride " << c.stride
                                            << " lane " << lane);
            EXPECT_EQ(to_hex(out[lane]),
                      hash_hex(single, block.seed, with_nonce(block.blob, nonce)));
            if (auto known = block.hash_by_nonce.find(nonce); known != block.hash_by_nonce.end()) {
                EXPECT_EQ(to_hex(out[lane]), known->second);
            }
        }
    }

    std::vector<Hash> out(1);
    EXPECT_FALSE(batcher.hash_batch(block.seed, Bytes(42), 0, 1, out).ok());
    EXPECT_EQ(batcher.hash_batch(block.seed, block.blob, 0, 1, {}).value(), HashOutcome::Hashed);
}

// "test key 000" and "test key 001" with the same input: the published vectors 3 and 4.
struct TwoSeeds {
    Bytes a = bytes_of_text("test key 000");
    Bytes b = bytes_of_text("test key 001");
    Bytes input =
        bytes_of_text("sed do eiusmod tempor incididunt ut labore et dolore magna aliqua");
    std::string hash_a = vectors().at(2).hash;
    std::string hash_b = vectors().at(3).hash;
};

TEST(RandomXSeedChange, StaleSeedsAreRefusedAndTheMachineFollowsTheRebuild) {
    const TwoSeeds s;
    ASSERT_EQ(vectors().at(2).key, s.a);
    ASSERT_EQ(vectors().at(3).key, s.b);
    const auto context = make_context({});
    RandomXHasher hasher(context);
    EXPECT_EQ(hash_hex(hasher, s.a, s.input), "stale seed");  // no seed yet
    EXPECT_TRUE(context->seed().empty());

    auto& logger = log::pow();
    const auto level = logger.level();
    logger.set_level(spdlog::level::info);
    std::string log_text;
    {
        test::LogCapture capture(logger);
        set_seed(*context, s.a);
        EXPECT_EQ(hash_hex(hasher, s.a, s.input), s.hash_a);
        EXPECT_EQ(hash_hex(hasher, s.b, s.input), "stale seed");
        set_seed(*context, s.b);
        set_seed(*context, s.b);  // already current: nothing rebuilt
        EXPECT_EQ(hash_hex(hasher, s.b, s.input), s.hash_b);
        EXPECT_EQ(hash_hex(hasher, s.a, s.input), "stale seed");
        set_seed(*context, s.a);  // the same memory, rebuilt for the old seed again
        EXPECT_EQ(hash_hex(hasher, s.a, s.input), s.hash_a);
        log_text = capture.text();
    }
    logger.set_level(level);
    EXPECT_EQ(context->seed(), s.a);

    std::vector<std::string> changes;
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("seed") != std::string::npos)
            changes.push_back(line);
    }
    ASSERT_EQ(changes.size(), 3u) << log_text;
    EXPECT_EQ(
        changes[0].rfind("I RandomX ready for seed 74657374206b6579 (light mode, built in ", 0),
        0u);
    for (std::size_t i = 1; i < changes.size(); ++i)
        EXPECT_EQ(changes[i].rfind("I RandomX seed changed to 74657374206b6579, rebuilt in ", 0),
                  0u)
            << changes[i];

    EXPECT_FALSE(context->set_seed({}).ok());
    EXPECT_FALSE(context->set_seed(Bytes(kMaxRandomXSeedSize + 1, 1)).ok());
}

// Hashing threads keep hashing while the job's seed changes under them: every
// hash they get must belong to the seed they asked for, and they go on under
// each new seed.
TEST(RandomXSeedChange, HashingThreadsPauseAndFollow) {
    const TwoSeeds s;
    const auto context = shared_light_context();
    set_seed(*context, s.a);

    // The job the threads mine (0: seed a, 1: seed b), published after set_seed.
    std::atomic<int> job{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> hashed[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            RandomXHasher hasher(context);
            while (!done) {
                const int current = job.load();
                Hash hash{};
                auto outcome = hasher.hash(current == 0 ? s.a : s.b, s.input, hash);
                if (!outcome) {
                    ++wrong;
                    return;
                }
                if (*outcome != HashOutcome::Hashed)
                    continue;  // the seed moved on: take the newest job
                if (to_hex(hash) != (current == 0 ? s.hash_a : s.hash_b))
                    ++wrong;
                ++hashed[current];
            }
        });
    }
    const auto wait_for = [&](int which, int above) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (hashed[which] <= above && wrong == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return hashed[which] > above;
    };
    EXPECT_TRUE(wait_for(0, 0));
    for (const int next : {1, 0}) {
        const int before = hashed[next];
        set_seed(*context, next == 0 ? s.a : s.b);
        job = next;
        EXPECT_TRUE(wait_for(next, before)) << "no hash under the new seed";
    }
    done = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(RandomXContext, StopReleasesEveryoneAndRefusesMore) {
    const TwoSeeds s;
    const auto context = make_context({});
    set_seed(*context, s.a);
    RandomXHasher hasher(context);
    EXPECT_EQ(hash_hex(hasher, s.a, s.input), s.hash_a);
    context->stop();
    EXPECT_EQ(hash_hex(hasher, s.a, s.input), "stale seed");
    EXPECT_FALSE(context->set_seed(s.b).ok());
}

TEST(RandomXFastMode, FallsBackToLightModeWhenTheDatasetCannotBeAllocated) {
    auto& logger = log::pow();
    const auto level = logger.level();
    logger.set_level(spdlog::level::info);
    std::shared_ptr<RandomXContext> context;
    std::string log_text;
    {
        test::LogCapture capture(logger);
        RandomXOptions options;
        options.mode = RandomXMode::Fast;
        options.dataset_threads = 2;
        options.fail_dataset_allocation = true;
        context = make_context(std::move(options));
        log_text = capture.text();
    }
    logger.set_level(level);
    EXPECT_NE(log_text.find("W Could not allocate the 2080 MiB RandomX dataset; falling back to "
                            "light mode\n"),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("I RandomX light mode, "), std::string::npos) << log_text;
    EXPECT_EQ(context->mode(), RandomXMode::Light);

    const auto& v = vectors().front();
    set_seed(*context, v.key);
    RandomXHasher hasher(context);
    EXPECT_EQ(hash_hex(hasher, v.key, v.input), v.hash);
}

// The dataset takes long to build: one build, by the kernel this processor
// picks (the path users run), and every block vector of its seed, singly and
// in batches. The other kernels are compared with the library item by item
// on sampled ranges (dataset_builder_test.cpp).
TEST(RandomXFullDataset, BuiltInParallelHashesTheBlockVectors) {
    if (test::kSanitizerBuild)
        GTEST_SKIP() << kFullDatasetSkipped;
    const auto& block = block_vectors();
    std::vector<unsigned> progress;
    RandomXOptions options;
    options.mode = RandomXMode::Fast;
    options.dataset_threads = 2;
    options.on_dataset_progress = [&progress](unsigned percent) { progress.push_back(percent); };
    const auto context = make_context(std::move(options));
    ASSERT_EQ(context->mode(), RandomXMode::Fast);
    EXPECT_EQ(context->dataset_kernel(), rx::best_dataset_kernel());
    set_seed(*context, block.seed);
    EXPECT_EQ(progress, (std::vector<unsigned>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_TRUE(context->jit()) << "the JIT check failed on this machine";

    // The library's machine and our own, which reads the dataset directly.
    for (const bool own : {false, true}) {
        RandomXHasher hasher(context, std::nullopt, own);
        for (const auto& v : vectors()) {
            if (v.key == block.seed) {
                EXPECT_EQ(hash_hex(hasher, v.key, v.input), v.hash)
                    << "input " << to_hex(v.input) << (own ? ", own machine" : "");
            }
        }
        EXPECT_EQ(hasher.own_machine(), own);
        std::vector<Hash> out(6);
        ASSERT_EQ(hasher.hash_batch(block.seed, block.blob, 0, 1, out).value(),
                  HashOutcome::Hashed);
        for (std::uint32_t nonce = 0; nonce < 6; ++nonce)
            EXPECT_EQ(to_hex(out[nonce]), block.hash_by_nonce.at(nonce)) << "nonce " << nonce;
        out.resize(2);
        ASSERT_EQ(hasher.hash_batch(block.seed, block.blob, 0xffffffff, 0x55008001, out).value(),
                  HashOutcome::Hashed);
        EXPECT_EQ(to_hex(out[0]), block.hash_by_nonce.at(0xffffffff));
        EXPECT_EQ(to_hex(out[1]), block.hash_by_nonce.at(0x55008000));
    }

    // Unset, the option gives our machine (W^X by construction) where the W^X
    // JIT is asked for, and the library's to the plain JIT.
    for (const bool secure : {false, true}) {
        RandomXHasher hasher(context, secure);
        std::vector<Hash> out(1);
        ASSERT_EQ(hasher.hash_batch(block.seed, block.blob, 0, 1, out).value(),
                  HashOutcome::Hashed);
        EXPECT_EQ(to_hex(out[0]), block.hash_by_nonce.at(0)) << "secure " << secure;
        EXPECT_EQ(hasher.own_machine(), secure);
    }

    const LargePageCount pages = context->large_pages();
    EXPECT_EQ(pages.total, 6u);  // cache, dataset, four machines
    EXPECT_LE(pages.granted, pages.total);
}

}  // namespace
}  // namespace zol
