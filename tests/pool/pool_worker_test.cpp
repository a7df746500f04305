/*
 * Runs pool_worker in the test's own thread and checks the nonces, job ids, counters and log lines
 * it produces. The submit callback steers the run: it records the share, may swap the job, returns
 * a verdict and at last clears the running flag. Counters and flag are held by shared pointer, so
 * the test reads what the worker wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "stratum/pool_worker.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using testing::HasSubstr;

struct Submitted {
    std::string job_id;
    std::uint32_t nonce;
    std::string hash_hex;
};

StratumJob job_at(std::string id, std::uint64_t height, std::uint64_t share_diff) {
    StratumJob job;
    job.job_id = std::move(id);
    job.height = height;
    job.share_diff = share_diff;
    return job;
}

struct WorkerFixture : testing::Test {
    // Byte 0 of the blob carries the same major version the engine is created for; the other 75
    // bytes are filler. The submit callback stays null here, so a test sets it before it starts
    // the worker.
    PoolWorkerContext context(std::uint8_t major_version) {
        auto work = std::make_shared<PoolWork>();
        std::vector<std::uint8_t> blob(76, 0x11);
        blob[0] = major_version;
        work->current_job.replace(job_at("j1", 500, 1));  // every hash is a share
        work->current_blob.replace(blob);
        return PoolWorkerContext{
            PowEngine::create(major_version).value(),
            work,
            std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<bool>>(true),
            nullptr,
            std::make_shared<SharedStats>(),
        };
    }
    std::vector<Submitted> submitted;
};

TEST_F(WorkerFixture, StridesNoncesAcrossJobsAndCountsVerdicts) {
    test::LogCapture logs(log::stratum());
    PoolWorkerContext ctx = context(7);
    ctx.submit = [&](std::string_view job_id, std::uint32_t nonce, std::string_view hex) {
        submitted.push_back({std::string(job_id), nonce, std::string(hex)});
        // The record is pushed first, so the size is the number of this call, starting at 1.
        switch (submitted.size()) {
            case 1:  // a newer job of the same height arrives
                ctx.work->current_job.replace(job_at("j2", 500, 1));
                return Result<void>{};
            case 2:
                return Result<void>{make_error("Share rejected: String(\"Low difficulty\")")};
            default:
                // Ends the worker's loop from inside the third call, which is why exactly three
                // hashes are counted.
                ctx.running->store(false);
                return Result<void>{};
        }
    };
    // The first nonce is the index taken modulo 2^32; the stride wraps too.
    pool_worker(4294967294u, 4, ctx);

    ASSERT_EQ(submitted.size(), 3u);
    // 4294967294 + 4 is 4294967298, which wraps to 2; the next step gives 6.
    EXPECT_EQ(submitted[0].nonce, 4294967294u);
    EXPECT_EQ(submitted[1].nonce, 2u);
    EXPECT_EQ(submitted[2].nonce, 6u);
    EXPECT_EQ(submitted[0].job_id, "j1");
    // The job swapped in during the first submit is already used for the second nonce.
    EXPECT_EQ(submitted[1].job_id, "j2");
    EXPECT_EQ(submitted[0].hash_hex.size(), 64u);
    EXPECT_NE(submitted[0].hash_hex, submitted[1].hash_hex);

    EXPECT_EQ(ctx.total_hashes->load(), 3u);
    const MiningStats stats = ctx.stats->snapshot();
    EXPECT_EQ(stats.shares_found, 3u);
    EXPECT_EQ(stats.accepted_shares, 2u);
    EXPECT_EQ(stats.rejected_shares, 1u);

    const std::string text = logs.text();
    // The thread shown is the full index, also for the share whose nonce has wrapped to 2.
    EXPECT_THAT(text, HasSubstr("I 💚 SHARE ACCEPTED | Thread: 4294967294 | Difficulty: "));
    EXPECT_THAT(text, HasSubstr("| Nonce: 4294967294 | Hash: " + submitted[0].hash_hex + "\n"));
    EXPECT_THAT(text, HasSubstr("E ❌ SHARE REJECTED | Thread: 4294967294 | Difficulty: "));
    EXPECT_THAT(text, HasSubstr("| Nonce: 2 | Hash: " + submitted[1].hash_hex +
                                " | Error: Share rejected: String(\"Low difficulty\")\n"));
}

TEST_F(WorkerFixture, EndsAtOnceWhenTheEngineRefusesToHash) {
    test::LogCapture logs(log::stratum());
    // Creating the engine for version 12 succeeds; the refusal comes only when it is asked to
    // hash.
    PoolWorkerContext ctx = context(12);
    ctx.submit = [&](std::string_view, std::uint32_t, std::string_view) {
        submitted.push_back({});
        return Result<void>{};
    };
    pool_worker(0, 1, ctx);
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(ctx.total_hashes->load(), 0u);
    EXPECT_TRUE(ctx.running->load());  // other workers find out for themselves
    EXPECT_THAT(logs.text(), HasSubstr("E Thread 0: Failed to hash: RandomX not yet implemented"));
}

}  // namespace
}  // namespace zol
