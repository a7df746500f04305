/*
 * Runs solo_worker to its end on the test thread, with a lambda in place of the real hash, so a
 * test chooses the result for a nonce and can act on the worker from inside the hash call.
 * WorkerRig holds the template slot, hash counter, running flag and found-block channel that test
 * and worker share. Once hashing has begun, the lambda has to clear the running flag or return an
 * error, or run() would not return. The flag takes effect between batches, which is why many
 * expected counts are multiples of kSoloBatchSize. Sent blocks are read with found(), after run().
 */
#include "mining/solo_worker.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "support/test_node.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;

constexpr Hash kZeroHash{};  // meets every difficulty

// The largest possible hash: it misses difficulty 2, so a hasher that returns it under the default
// template produces no blocks.
Hash max_hash() {
    Hash h;
    h.fill(0xff);
    return h;
}

// The same height gives the same blobs, so tests rebuild a template to get the expected bytes. The
// height + 1000 gives the template blob content of its own, so it can't be mistaken for the
// hashing blob.
BlockTemplate make_template(std::uint64_t height, std::uint64_t difficulty = 2) {
    BlockTemplate t;
    t.height = height;
    t.difficulty = difficulty;
    t.blockhashing_blob = test::make_blob(7, height, 76);
    t.blocktemplate_blob = test::make_blob(7, height + 1000, 96);
    return t;
}

// One worker run on the test thread with a scripted hasher.
struct WorkerRig {
    // Declared first so that it is destroyed last, after the channel ends that were made on its
    // executor.
    asio::io_context io;
    std::shared_ptr<SharedTemplate> current_template;
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::optional<FoundBlockReceiver> receiver;
    SoloWorkerInputs inputs;

    // With the default check of one hour the worker does not look at the slot again within a test;
    // tests that need a template switch pass 0ms.
    explicit WorkerRig(BlockTemplate first, std::uint32_t index = 0, std::uint32_t threads = 1,
                       std::chrono::milliseconds check = 1h)
        : current_template(std::make_shared<SharedTemplate>(std::move(first))) {
        auto [tx, rx] = make_found_block_channel(io.get_executor());
        receiver.emplace(std::move(rx));
        // The three shared pointers are copied, so the test can still replace the template, stop
        // the worker or read the count during and after the run. The sender is moved, leaving the
        // rig only the receiving end; a sender kept here would stop found() from seeing the end of
        // the channel.
        inputs = SoloWorkerInputs{current_template, total_hashes, running, std::move(tx), index,
                                  threads,          check};
    }

    // Gives the inputs away, so a rig is good for one run.
    void run(const BlobHasher& hasher) { solo_worker(hasher, std::move(inputs)); }

    // Every block sent, once the worker has ended and dropped its sender.
    std::vector<FoundBlock> found() {
        std::vector<FoundBlock> out;
        // The coroutine uses out and receiver by reference, which holds because io.run() below
        // returns only when the loop has finished. The loop finishes when receive() yields an
        // empty value, after the queued blocks are drained and the sender is gone.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (auto b = co_await receiver->receive())
                    out.push_back(std::move(*b));
            },
            asio::detached);
        io.run();
        return out;
    }
};

TEST(SoloWorker, StridesByThreadCountAndWraps) {
    struct Case {
        std::uint32_t index;
        std::uint32_t threads;
        std::vector<std::uint32_t> first_nonces;
    };
    // Nonces are index + k * threads in 32 bits. In the third case 0xFFFFFFFA + 30 is 4294967320,
    // which wraps to 24, then 54 and 84 follow.
    const Case cases[] = {
        {2, 4, {2, 6, 10, 14}},
        {0, 1, {0, 1, 2, 3}},
        {0xFFFFFFFAu, 30, {0xFFFFFFFAu, 24, 54, 84}},
        {5, 0, {5, 6, 7, 8}},  // a zero count still strides by one
    };
    for (const auto& c : cases) {
        WorkerRig rig(make_template(10), c.index, c.threads);
        std::vector<std::uint32_t> nonces;
        rig.run([&](std::span<std::uint8_t> blob, std::uint32_t nonce, std::uint64_t) {
            nonces.push_back(nonce);
            // The nonce is what the engine writes at bytes 39-42; the worker
            // hands it over and leaves the blob to the engine.
            EXPECT_EQ(blob.size(), 76u);
            // Clearing the flag does not cut the batch short, so more nonces may follow; the
            // checks below therefore compare only the leading ones.
            if (nonces.size() == c.first_nonces.size())
                rig.running->store(false);
            return Result<Hash>(max_hash());
        });
        ASSERT_GE(nonces.size(), c.first_nonces.size());
        EXPECT_EQ(std::vector(nonces.begin(), nonces.begin() + c.first_nonces.size()),
                  c.first_nonces)
            << "index " << c.index << " threads " << c.threads;
    }
}

TEST(SoloWorker, StopsAtTheEndOfTheBatchAndCountsWholeBatches) {
    WorkerRig rig(make_template(10));
    std::uint64_t calls = 0;
    rig.run([&](std::span<std::uint8_t>, std::uint32_t, std::uint64_t) {
        // The stop arrives three hashes into the second batch. That batch is still finished and
        // counted, hence two whole batches below.
        if (++calls == kSoloBatchSize + 3)
            rig.running->store(false);
        return Result<Hash>(max_hash());
    });
    EXPECT_EQ(calls, 2 * kSoloBatchSize);
    EXPECT_EQ(rig.total_hashes->load(), 2 * kSoloBatchSize);
    EXPECT_TRUE(rig.found().empty());
}

TEST(SoloWorker, DoesNotStartWhenAlreadyStopped) {
    WorkerRig rig(make_template(10));
    rig.running->store(false);
    rig.run([&](std::span<std::uint8_t>, std::uint32_t, std::uint64_t) -> Result<Hash> {
        ADD_FAILURE() << "hashed after stop";
        return max_hash();
    });
    EXPECT_EQ(rig.total_hashes->load(), 0u);
}

TEST(SoloWorker, SendsOnlyHashesThatMeetTheDifficulty) {
    // Index 1 of 2 threads visits the odd nonces 1, 3, 5 and so on, so the winners 7 and 21 are
    // both on its path and 41 is the first to request the stop.
    WorkerRig rig(make_template(10, /*difficulty=*/2), 1, 2);
    rig.run([&](std::span<std::uint8_t>, std::uint32_t nonce, std::uint64_t height) {
        EXPECT_EQ(height, 10u);
        if (nonce >= 40)
            rig.running->store(false);
        // Difficulty 2: only a hash with its top bit clear qualifies.
        Hash h = max_hash();
        // Byte 31 is the most significant. With 0x7f there the hash is just under 2^255, so
        // doubling it still fits in 256 bits; with 0xff it would overflow.
        if (nonce == 7 || nonce == 21)
            h[31] = 0x7f;
        return Result<Hash>(h);
    });
    const auto blocks = rig.found();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].nonce, 7u);
    EXPECT_EQ(blocks[1].nonce, 21u);
    for (const auto& b : blocks) {
        EXPECT_EQ(b.height, 10u);
        EXPECT_EQ(b.blocktemplate_blob, make_template(10).blocktemplate_blob);
    }
}

// A solution belongs to the template whose hashing blob was hashed, even when
// the slot already holds a newer template the worker has not switched to.
TEST(SoloWorker, FoundBlockKeepsTheHashedTemplatesBlob) {
    WorkerRig rig(make_template(10, 1), 0, 1, /*check=*/1h);
    int calls = 0;
    rig.run([&](std::span<std::uint8_t> blob, std::uint32_t, std::uint64_t height) {
        EXPECT_EQ(height, 10u);
        // For template 10 this is 31 + 70 + 1 = 102.
        EXPECT_EQ(blob[1], static_cast<std::uint8_t>(1 * 31 + 10 * 7 + 1));  // template 10's bytes
        // The slot changes during the first batch, but the one-hour check keeps the worker on
        // template 10. The stop at call 6 lets the batch run out, and since the zero hash always
        // qualifies, one block per nonce of that batch is expected.
        if (++calls == 3)
            rig.current_template->replace(make_template(11, 1));
        if (calls == 6)
            rig.running->store(false);
        return Result<Hash>(kZeroHash);
    });
    const auto blocks = rig.found();
    ASSERT_EQ(blocks.size(), kSoloBatchSize);
    for (const auto& b : blocks) {
        EXPECT_EQ(b.height, 10u);
        EXPECT_EQ(b.blocktemplate_blob, make_template(10).blocktemplate_blob);
    }
}

TEST(SoloWorker, SwitchesOnNewHeightOnlyAndKeepsTheNonce) {
    WorkerRig rig(make_template(10, 1), 0, 1, /*check=*/0ms);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> seen;  // height, nonce
    rig.run([&](std::span<std::uint8_t>, std::uint32_t nonce, std::uint64_t height) {
        seen.emplace_back(height, nonce);
        if (seen.size() == 1) {
            // Same height, other content: not picked up.
            BlockTemplate same = make_template(10, 1);
            same.blockhashing_blob = test::make_blob(7, 99, 76);
            rig.current_template->replace(same);
        }
        // This is the first hash of the second batch. The worker looks at the slot only between
        // batches, so height 11 shows up from index 2 * kSoloBatchSize onwards.
        if (seen.size() == kSoloBatchSize + 1)
            rig.current_template->replace(make_template(11, 1));
        if (seen.size() == 3 * kSoloBatchSize)
            rig.running->store(false);
        return Result<Hash>(max_hash());
    });
    ASSERT_EQ(seen.size(), 3 * kSoloBatchSize);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        // Index 0 with one thread makes the nonce equal to the number of hashes done before it, so
        // a restart at the switch would show up here.
        EXPECT_EQ(seen[k].second, k) << "nonce carries on across the switch";
        EXPECT_EQ(seen[k].first, k < 2 * kSoloBatchSize ? 10u : 11u) << "hash " << k;
    }
}

TEST(SoloWorker, BadNewBlobKeepsTheOldWork) {
    WorkerRig rig(make_template(10, 1), 0, 1, /*check=*/0ms);
    int calls = 0;
    std::uint64_t last_height = 0;
    rig.run([&](std::span<std::uint8_t>, std::uint32_t, std::uint64_t height) {
        last_height = height;
        if (++calls == 1) {
            BlockTemplate broken = make_template(11, 1);
            // Not hexadecimal, so the new template cannot be decoded even though its height is
            // higher. The worker goes on with height 10 for the remaining batches.
            broken.blockhashing_blob = "zz";
            rig.current_template->replace(broken);
        }
        if (calls == 3 * static_cast<int>(kSoloBatchSize))
            rig.running->store(false);
        return Result<Hash>(max_hash());
    });
    EXPECT_EQ(calls, 3 * static_cast<int>(kSoloBatchSize));
    EXPECT_EQ(last_height, 10u);
}

TEST(SoloWorker, EndsOnBadFirstBlobOrHashError) {
    BlockTemplate broken = make_template(10);
    // Two hex digits make a byte, so 84 digits are 42 bytes. The nonce fills bytes 39 to 42
    // counted from zero, so 43 bytes are the least that can hold it.
    broken.blockhashing_blob = test::make_blob(7, 10, 43).substr(0, 84);  // 42 bytes
    WorkerRig bad_blob(broken);
    bad_blob.run([](std::span<std::uint8_t>, std::uint32_t, std::uint64_t) -> Result<Hash> {
        ADD_FAILURE() << "hashed a blob that did not decode";
        return max_hash();
    });
    EXPECT_EQ(bad_blob.total_hashes->load(), 0u);

    WorkerRig refusing(make_template(10));
    int calls = 0;
    refusing.run([&](std::span<std::uint8_t>, std::uint32_t, std::uint64_t) -> Result<Hash> {
        // Fails on the second hash of the second batch. The worker ends at once instead of
        // finishing the batch, and the total keeps only the first batch.
        if (++calls == kSoloBatchSize + 2)
            return make_error("RandomX not yet implemented");
        return max_hash();
    });
    EXPECT_EQ(calls, kSoloBatchSize + 2);
    EXPECT_EQ(refusing.total_hashes->load(), kSoloBatchSize) << "the cut batch is not counted";
}

TEST(SoloWorker, KeepsMiningWhenTheReceiverIsGone) {
    WorkerRig rig(make_template(10, 1));
    // Closes the receiving end before the run. Each zero hash is a solution with nowhere to go,
    // and the worker must still complete both batches.
    rig.receiver.reset();
    int calls = 0;
    rig.run([&](std::span<std::uint8_t>, std::uint32_t, std::uint64_t) {
        if (++calls == 2 * static_cast<int>(kSoloBatchSize))
            rig.running->store(false);
        return Result<Hash>(kZeroHash);
    });
    EXPECT_EQ(calls, 2 * static_cast<int>(kSoloBatchSize));
}

}  // namespace
}  // namespace zol
