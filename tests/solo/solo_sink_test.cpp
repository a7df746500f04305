// What solo mode does with a result: the block goes out in the template it
// was found for.

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <optional>

#include "found_block_drain.hpp"
#include "solo/solo_miner.hpp"
#include "support/test_node.hpp"

namespace zol {
namespace {

// The two blobs differ in their second argument and size, so a check against blocktemplate_blob
// cannot pass with the hashing blob. Tests call this again to get the expected value, which needs
// equal arguments to give equal blobs.
BlockTemplate make_template(std::uint64_t height, std::uint8_t major = 7) {
    BlockTemplate t;
    t.height = height;
    t.difficulty = 5;
    t.blockhashing_blob = test::make_blob(major, height, 76);
    t.blocktemplate_blob = test::make_blob(major, height + 1000, 96);
    return t;
}

TEST(SoloSink, QueuesTheBlockInTheTemplateThatWasHashed) {
    auto old_job = std::make_shared<const MiningJob>(job_from_template(make_template(10)).value());
    auto new_job = std::make_shared<const MiningJob>(job_from_template(make_template(11)).value());

    asio::io_context io;
    auto [tx, rx] = make_found_block_channel();
    SoloBlockSink sink(std::move(tx));
    // A result of the old template reported after the new one was published.
    sink.found(MiningResult{old_job, 77, Hash{}, 0});
    sink.found(MiningResult{new_job, 78, Hash{}, 1});
    sink.close();

    // The drain is started before io.run(), which does its work on this thread, and get() is
    // called only after run() has returned.
    auto received = test::drain_found_blocks(io, rx);
    io.run();
    const auto blocks = received.get();
    // This must stop the test on failure, since the lines below index both blocks.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].blocktemplate_blob, make_template(10).blocktemplate_blob);
    EXPECT_EQ(blocks[0].height, 10u);
    EXPECT_EQ(blocks[0].nonce, 77u);
    EXPECT_EQ(blocks[1].blocktemplate_blob, make_template(11).blocktemplate_blob);
    EXPECT_EQ(blocks[1].height, 11u);
}

TEST(SoloSink, KeepsGoingWhenTheReceiverIsGone) {
    auto job = std::make_shared<const MiningJob>(job_from_template(make_template(10)).value());
    asio::io_context io;
    auto channel = make_found_block_channel();
    // The receiver is moved into a local whose scope ends at once, so it is destroyed before
    // found() is called.
    SoloBlockSink sink(std::move(channel.first));
    { auto gone = std::move(channel.second); }
    sink.found(MiningResult{job, 1, Hash{}, 0});  // logs the send failure, no throw
}

TEST(TemplateJob, DecodesTheBlobAndTakesItsMajorVersion) {
    auto v10 = job_from_template(make_template(12, 10));
    ASSERT_TRUE(v10.ok());
    EXPECT_EQ(v10->blob.size(), 76u);
    EXPECT_EQ(v10->major_version, 10);
    EXPECT_FALSE(v10->engine) << "the intake adds the engine";
    EXPECT_EQ(v10->target_difficulty, 5u);
    EXPECT_EQ(v10->identity, make_template(12, 10).blocktemplate_blob);

    BlockTemplate short_blob = make_template(13);
    // The blob is hex, two characters a byte: 84 characters leave 42 of the 76 bytes, one fewer
    // than the 43 needed.
    short_blob.blockhashing_blob = short_blob.blockhashing_blob.substr(0, 84);
    auto refused = job_from_template(short_blob);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Blob too short: 42 bytes, need at least 43");
}

}  // namespace
}  // namespace zol
