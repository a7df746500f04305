/*
 * Tests the path of a found block from the channel to the node: the nonce is written into the
 * template blob, the result is sent as submit_block, and the node's answer decides whether the
 * block is counted, offered again or dropped. Most task tests queue their blocks and close the
 * channel before running the task to its end, so the order of requests is fixed and the counters
 * can be read without waiting. A local test node supplies scripted replies and records the
 * requests, while a log sink captures the messages.
 */
#include "solo/block_submission.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/test_node.hpp"
#include "utils/block_on.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;

TEST(PrepareBlockBlob, WritesOnlyTheNonceBytes) {
    const std::string blob = test::make_blob(7, 5, 60);
    auto out = prepare_block_blob(blob, 0x11223344u);
    ASSERT_TRUE(out.ok()) << out.error().message;
    std::string expected = blob;
    // The nonce takes 8 hex digits from offset 78, that is bytes 39 to 42, lowest byte first:
    // 0x11223344 becomes 44332211. The comparison covers the whole blob, so a change anywhere else
    // fails too.
    expected.replace(78, 8, "44332211");
    EXPECT_EQ(*out, expected);

    // Uppercase hex is accepted, but the output is lowercase throughout, not only in the nonce.
    std::string upper = blob;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto lowered = prepare_block_blob(upper, 0x11223344u);
    ASSERT_TRUE(lowered.ok());
    EXPECT_EQ(*lowered, expected);
}

TEST(PrepareBlockBlob, Errors) {
    struct Case {
        std::string blob;
        std::string error;
    };
    // The nonce ends at byte 43, so 84 digits (42 bytes) are one byte short. With 85 digits the
    // odd count is what gets reported, although they hold only 42 whole bytes. The last blob has
    // 86 characters, an even count and long enough, so the bad character is its only fault.
    const Case cases[] = {
        {std::string(84, '0'), "Blob too short: 42 bytes, need at least 43"},
        {std::string(85, '0'), "Failed to decode blob hex: Odd number of digits"},
        {"Z" + std::string(85, '0'),
         "Failed to decode blob hex: Invalid character 'Z' at position 0"},
    };
    for (const auto& c : cases) {
        auto out = prepare_block_blob(c.blob, 1);
        ASSERT_FALSE(out.ok()) << c.blob;
        EXPECT_EQ(out.error().message, c.error);
    }
}

class SubmissionTask : public ::testing::Test {
  protected:
    void SetUp() override {
        // The buffer keeps the newest 64 lines; a test that logs more would lose its earliest ones
        // before it can check them.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        // Found-block lines go through the target's notable logger.
        for (spdlog::logger* logger : {&log::solo(), &log::notable(log::solo())})
            logger->sinks().push_back(sink_);
    }
    // Takes out the sink that SetUp added, so lines logged by later tests don't keep flowing into
    // this test's buffer. The comparison is by pointer and leaves other sinks in place.
    void TearDown() override {
        for (spdlog::logger* logger : {&log::solo(), &log::notable(log::solo())}) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        }
    }
    std::vector<std::string> lines() { return sink_->last_formatted(); }

    bool logged(const std::string& text) {
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    test::TestNode node_;
    // Declared last and so destroyed first: the runtime is gone before the node and the sink that
    // its work may use.
    Runtime runtime_{2, 2};
};

// The inputs of a run without retries and without a refresh to wake.
BlockSubmissionInputs plain_inputs(std::shared_ptr<RpcClient> client,
                                   std::shared_ptr<SharedStats> stats,
                                   std::shared_ptr<RunStop> stop) {
    // The two null pointers leave out the job slot and the wake signal. Tests that need them set
    // inputs.jobs or inputs.accepted on the returned value.
    return BlockSubmissionInputs{std::move(client), std::move(stats), std::move(stop),
                                 nullptr,           nullptr,          1ms};
}

TEST_F(SubmissionTask, SubmitsInOrderAndCountsOnlyAcceptedBlocks) {
    // Replies are used up in the order pushed. Four blocks are queued below but only three
    // replies, because the block that is too short must not reach the node.
    node_.push_reply("submit_block", test::NodeReply::with_result(R"({"status":"OK"})"));
    node_.push_reply("submit_block", test::NodeReply::error(-7, "Block not accepted"));
    node_.push_reply("submit_block", test::NodeReply::with_result(R"({"status":"BUSY"})"));

    auto client = RpcClient::create(node_.url(), runtime_);
    auto stats = std::make_shared<SharedStats>();
    auto stop = std::make_shared<RunStop>();
    auto [tx, rx] = make_found_block_channel();
    const std::string a = test::make_blob(7, 1), b = test::make_blob(7, 2),
                      c = test::make_blob(7, 3);
    ASSERT_TRUE(tx.send({a, 0x11223344u, 100}).ok());
    ASSERT_TRUE(tx.send({std::string(84, '0'), 5, 101}).ok());  // dropped before any request
    ASSERT_TRUE(tx.send({b, 2, 102}).ok());
    ASSERT_TRUE(tx.send({c, 3, 103}).ok());
    tx = FoundBlockSender();  // closed: the task ends after the queue

    runtime_.block_on(block_submission_task(plain_inputs(client, stats, stop), std::move(rx)));

    const auto requests = node_.requests("submit_block");
    ASSERT_EQ(requests.size(), 3u);
    // The expected params are built with prepare_block_blob, whose output is tested above, so this
    // checks order and wrapping: one JSON array holding one string. Request 1 carries nonce 2,
    // which shows that the short blob before it used up no request.
    EXPECT_EQ(requests[0].params, "[\"" + *prepare_block_blob(a, 0x11223344u) + "\"]");
    EXPECT_EQ(requests[1].params, "[\"" + *prepare_block_blob(b, 2) + "\"]");
    EXPECT_EQ(requests[2].params, "[\"" + *prepare_block_blob(c, 3) + "\"]");
    // A busy node did not take the block: no success, no count.
    EXPECT_EQ(stats->snapshot().blocks_found, 1u);

    // 287454020 is 0x11223344 in decimal.
    EXPECT_TRUE(logged("📤 Submitting block at height 100 with nonce 287454020..."));
    EXPECT_TRUE(logged("Failed to prepare block blob: Blob too short: 42 bytes, need at least 43"));
    EXPECT_TRUE(logged("❌ Failed to submit block: RPC error -7: Block not accepted"));
    EXPECT_TRUE(logged("❌ Failed to submit block: the node answered with status BUSY"));
    EXPECT_FALSE(logged("Status: BUSY"));
}

// A slot whose current job is the template `blob` (hex), mined at `height`.
std::shared_ptr<JobSlot> slot_mining(const std::string& blob, std::uint64_t height) {
    auto job = std::make_shared<MiningJob>();
    job->height = height;
    // The identity is what ties a job to a found block: the retry test below keeps the height at
    // 100 in all its cases and varies only this text.
    job->identity = blob;
    return std::make_shared<JobSlot>(std::move(job));
}

TEST_F(SubmissionTask, ABusyNodeIsAskedAgainWhileTheTemplateIsMined) {
    struct Case {
        const char* name;
        bool template_current;
        std::vector<std::string> statuses;
        std::size_t requests;
        std::uint64_t accepted;
    };
    // A block is offered at most three times, so in the second case the OK in fourth place is
    // never fetched. In the last case the slot holds another template, and the first BUSY ends the
    // attempt.
    const Case cases[] = {
        {"busy then accepted", true, {"BUSY", "OK"}, 2, 1},
        {"busy every time: three offers", true, {"BUSY", "BUSY", "BUSY", "OK"}, 3, 0},
        {"template no longer mined: one offer", false, {"BUSY", "OK"}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new node for each case, since replies left over from one case would otherwise answer
        // the next, and its recorded requests would be counted again.
        test::TestNode node;
        for (const auto& status : c.statuses) {
            node.push_reply("submit_block",
                            test::NodeReply::with_result(R"({"status":")" + status + R"("})"));
        }
        auto inputs = plain_inputs(RpcClient::create(node.url(), runtime_),
                                   std::make_shared<SharedStats>(), std::make_shared<RunStop>());
        const std::string blob = test::make_blob(7, 1);
        inputs.jobs = slot_mining(c.template_current ? blob : test::make_blob(7, 2), 100);
        auto [tx, rx] = make_found_block_channel();
        ASSERT_TRUE(tx.send({blob, 9, 100}).ok());
        tx = FoundBlockSender();
        // The inputs are passed without a move because their stats are read afterwards.
        runtime_.block_on(block_submission_task(inputs, std::move(rx)));
        EXPECT_EQ(node.requests("submit_block").size(), c.requests);
        EXPECT_EQ(inputs.stats->snapshot().blocks_found, c.accepted);
    }
}

TEST_F(SubmissionTask, AnAcceptedBlockWakesTheRefreshAndEndsItsHeight) {
    // Three replies serve four blocks: nonce 1 is accepted, nonce 2 is skipped for having the same
    // height and previous block, nonce 3 goes out because its previous block differs, and nonce 4
    // because its height does.
    for (int i = 0; i < 3; ++i)
        node_.push_reply("submit_block", test::NodeReply::with_result(R"({"status":"OK"})"));
    auto inputs = plain_inputs(RpcClient::create(node_.url(), runtime_),
                               std::make_shared<SharedStats>(), std::make_shared<RunStop>());
    inputs.accepted = std::make_shared<WakeSignal>(runtime_.executor());

    // Two blocks of one template, then one of another template of the same
    // height on another previous block (after a reorganisation), then the
    // next height.
    const std::string first = test::make_blob(7, 1);
    std::string other_parent = first;
    // Offset 20 lies inside the previous block id, which covers hex digits 14 to 77. The byte
    // there becomes ff, or 00 if it was ff already, so it is sure to change. The check below
    // guards against this offset going stale if the layout moves.
    other_parent.replace(20, 2, first.substr(20, 2) == "ff" ? "00" : "ff");
    ASSERT_NE(previous_block_id(other_parent), previous_block_id(first));
    auto [tx, rx] = make_found_block_channel();
    ASSERT_TRUE(tx.send({first, 1, 100}).ok());
    ASSERT_TRUE(tx.send({first, 2, 100}).ok());
    ASSERT_TRUE(tx.send({other_parent, 3, 100}).ok());
    ASSERT_TRUE(tx.send({test::make_blob(7, 2), 4, 101}).ok());
    tx = FoundBlockSender();
    runtime_.block_on(block_submission_task(inputs, std::move(rx)));

    const auto requests = node_.requests("submit_block");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].params, "[\"" + *prepare_block_blob(first, 1) + "\"]");
    EXPECT_EQ(requests[1].params, "[\"" + *prepare_block_blob(other_parent, 3) + "\"]");
    EXPECT_TRUE(
        logged("Skipping block at height 100 with nonce 2: the node already accepted our "
               "block at this height"));
    // The wake-up waits for the refresh task.
    const bool woken =
        runtime_.block_on(inputs.accepted->wait_until(std::chrono::steady_clock::now() + 10s));
    // The ten-second deadline turns a lost wake-up into a failure here instead of a hang.
    EXPECT_TRUE(woken);
}

TEST(PreviousBlockId, IsTheThirtyTwoBytesBeforeTheNonce) {
    const std::string blob = test::make_blob(7, 5, 60);
    // Digit 14 is byte 7, and 64 digits are 32 bytes, so the id ends at digit 78, where the nonce
    // begins. A blob of 77 digits is one short of that and gives an empty string, not a partial
    // id.
    EXPECT_EQ(previous_block_id(blob), blob.substr(14, 64));
    EXPECT_EQ(previous_block_id(blob.substr(0, 77)), "");
}

TEST_F(SubmissionTask, StopsBetweenBlocksOnceStopped) {
    auto client = RpcClient::create(node_.url(), runtime_);
    auto stats = std::make_shared<SharedStats>();
    auto stop = std::make_shared<RunStop>();
    // The stop is requested before the task starts, and the sender stays open, so only the stop
    // can end the task. The block already queued is dropped without a request.
    stop->request();
    auto [tx, rx] = make_found_block_channel();
    ASSERT_TRUE(tx.send({test::make_blob(7, 1), 1, 100}).ok());
    runtime_.block_on(block_submission_task(plain_inputs(client, stats, stop), std::move(rx)));
    EXPECT_TRUE(node_.requests("submit_block").empty());
    // The receiver is gone: later sends fail instead of piling up.
    auto sent = tx.send({test::make_blob(7, 1), 2, 100});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "channel closed");
}

}  // namespace
}  // namespace zol
