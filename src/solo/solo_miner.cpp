/*
 * Runs solo mining from the first template to shutdown. `start` blocks while `prepare` obtains the
 * first job, publishes that job, starts the hashing threads and then spawns the tasks around them.
 * Solutions pass from the threads through the sink into the block channel and on to the submission
 * task, and an accepted block wakes the refresh task. That task compares template keys and offers
 * changed jobs to the intake. At the end the threads finish first, then the sink closes, then the
 * submission task is awaited.
 */
#include "solo/solo_miner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <utility>

#include "mining/stats_task.hpp"
#include "solo/block_submission.hpp"
#include "utils/block_on.hpp"
#include "utils/color.hpp"
#include "utils/log.hpp"

namespace zol {

Result<MiningJob> job_from_template(const BlockTemplate& tmpl) {
    auto blob = HashingBlob::from_hex(tmpl.blockhashing_blob);
    if (!blob)
        return blob.take_error();
    return job_from_template(tmpl, std::move(blob).value());
}

Result<MiningJob> job_from_template(const BlockTemplate& tmpl, HashingBlob blob) {
    MiningJob job =
        make_mining_job(std::move(blob), tmpl.height, tmpl.difficulty, tmpl.blocktemplate_blob);
    // Only RandomX jobs need a seed, so a template for the other algorithm is accepted whatever
    // its seed field holds.
    if (algorithm_of_version(job.major_version) == Algorithm::RandomX) {
        auto seed = decode_seed_hash(tmpl.seed_hash);
        if (!seed)
            return seed.take_error();
        job.seed_hash = *seed;
    }
    return job;
}

void SoloBlockSink::found(const MiningResult& r) {
    auto& log = log::solo();
    // Shown in quiet mode too.
    auto& notable = log::notable(log);
    // The level check spares the hex and colour formatting when the line would not be shown.
    if (notable.should_log(spdlog::level::info)) {
        notable.info("🎉 {} BLOCK FOUND by thread {}! Height: {} Nonce: {} Hash: {}",
                     color::bold("SUCCESS!", color::Color::BrightGreen), r.thread, r.job->height,
                     r.nonce, hash_to_hex(r.hash));
    }
    if (telemetry_)
        telemetry_->block_found();
    // This fails once the receiver is gone; the failure is logged and the calling thread goes on.
    auto sent = sender_.send(FoundBlock{r.job->identity, r.nonce, r.job->height});
    if (!sent)
        log.error("Thread {}: Failed to send found block: {}", r.thread, sent.error().message);
}

void SoloBlockSink::hash_failed(std::uint32_t thread, const Error& error) {
    log::solo().error("Thread {}: Hash calculation error: {}", thread, error.message);
}

void SoloBlockSink::switched(std::uint32_t thread, const MiningJob& previous,
                             const MiningJob& next) {
    if (next.height != previous.height)
        log::solo().debug("Thread {}: Switching to block {}", thread, next.height);
}

TemplateKey template_key(const BlockTemplate& tmpl) {
    // previous_block_id returns a view into the template's hex, so it is copied into a string that
    // can outlive `tmpl`.
    return TemplateKey{tmpl.height, std::string(previous_block_id(tmpl.blocktemplate_blob)),
                       tmpl.difficulty, tmpl.seed_hash};
}

namespace {

// What changed between two templates of the same height, for the log.
std::string same_height_change(const TemplateKey& from, const TemplateKey& to) {
    // Parts are joined with commas: a new previous block and a difficulty going from 100 to 120
    // give "previous block, difficulty 100 → 120".
    std::string what;
    const auto add = [&what](const std::string& part) {
        what += what.empty() ? part : ", " + part;
    };
    if (to.previous_block != from.previous_block)
        add("previous block");
    if (to.difficulty != from.difficulty)
        add("difficulty " + std::to_string(from.difficulty) + " → " +
            std::to_string(to.difficulty));
    if (to.seed_hash != from.seed_hash)
        add("seed hash");
    return what;
}

}  // namespace

asio::awaitable<void> template_refresh_task(std::shared_ptr<const TemplateRefreshInputs> inputs) {
    // The coroutine owns its copy of the shared pointer, so this reference stays valid across
    // every suspension.
    const TemplateRefreshInputs& in = *inputs;
    using Clock = std::chrono::steady_clock;
    auto& log = log::solo();
    auto next_tick = Clock::now();  // first pass at once; late ticks catch up at once
    bool first_pass = true;
    TemplateKey mined = in.mined;

    while (!in.stop->requested()) {
        // Woken early: fetch now and keep the schedule.
        const bool woken = co_await in.wake->wait_until(next_tick);
        // Stepping from the planned time, not from now, keeps the ticks from drifting. With a
        // period of 5 s, a wake at 7 s fetches at once and the tick due at 10 s still happens.
        if (!woken)
            next_tick += in.period;
        // A stop also arrives as a wake, so the flag is checked again before a request goes out.
        if (in.stop->requested())
            break;

        auto fetched = co_await in.client->get_block_template(in.wallet_address);
        if (!fetched) {
            // A stop aborts the request in flight; that is no failure.
            if (fetched.error().kind != ErrorKind::Stopped)
                log.warn("Failed to get new template: {}", fetched.error().message);
            continue;
        }
        const BlockTemplate& t = fetched.value();
        const TemplateKey key = template_key(t);
        // The first fetch often repeats the template `prepare` already got. An equal key then
        // passes here once, for the log line below, and skips the offer.
        if (key == mined && !first_pass)
            continue;
        if (key != mined) {
            auto job = job_from_template(t);
            if (!job) {
                // Tried again at the next pass; the threads keep the old job.
                log.error("Failed to decode new blob: {}", job.error().message);
                continue;
            }
            auto offered = co_await in.intake->offer(
                std::make_shared<MiningJob>(std::move(job).value()), *in.runtime);
            if (!offered) {
                // A refusal while the run is stopping is not worth a warning.
                if (!in.stop->requested()) {
                    log.warn(
                        "Ignoring template at height {}: {}; mining continues with "
                        "the previous job",
                        t.height, offered.error().message);
                }
                continue;
            }
        }
        if (first_pass) {
            log.info("📦 Received block template | Height: {} | Difficulty: {}", t.height,
                     t.difficulty);
        } else if (key.height != mined.height) {
            log.info("⛏️  New block! Height: {} → {} | Difficulty: {} | Workers updated",
                     mined.height, t.height, t.difficulty);
        } else {
            log.info("🔄 New template at height {} ({}) | Difficulty: {} | Workers updated",
                     t.height, same_height_change(mined, key), t.difficulty);
        }
        first_pass = false;
        // Set only after the offer went through. The log lines above still need the old key, and
        // the `continue` paths leave it unchanged, so a job that failed differs again at the next
        // pass and is retried.
        mined = key;
    }
}

// `telemetry` is copied into its member before being moved into `run_`. Members are initialized in
// the order of their declaration, so `telemetry_` must stay declared ahead of `run_`, or it would
// be left null.
SoloMiner::SoloMiner(const MinerConfig& config, std::shared_ptr<RpcClient> client,
                     SoloTimings timings, std::shared_ptr<monitor::Telemetry> telemetry)
    : wallet_address_(config.wallet_address),
      client_(std::move(client)),
      timings_(timings),
      telemetry_(telemetry),
      run_(config, timings.tuning, std::move(telemetry)) {}

// Fails when the connection, the template, its version, its blob or a needed seed hash is bad. A
// failed or unsatisfactory get_info answer only gives a warning.
asio::awaitable<Result<MiningJob>> SoloMiner::prepare() {
    auto& log = log::solo();
    log.info("Starting mining coordinator...");
    log.info("  Threads: {}", run_.plan().count);
    log.info("  Wallet: {}", wallet_address_);

    log.info("Testing connection to node...");
    if (auto connected = co_await client_->test_connection(); !connected) {
        co_return connected.take_error();
    }
    log.info("✓ Connected to node!");

    auto info = co_await client_->get_info();
    if (!info || !info->synchronized || info->status != "OK") {
        log.warn("⚠ Node is not synchronized! Mining may not be effective.");
    }

    log.info("Getting initial block template...");
    auto tmpl = co_await client_->get_block_template(wallet_address_);
    if (!tmpl)
        co_return tmpl.take_error();
    log.info("✓ Block template received!");
    log.info("  Height: {}", tmpl->height);
    log.info("  Difficulty: {}", tmpl->difficulty);
    // The refresh task starts with this key as the one being mined, so it does not offer the same
    // job a second time.
    first_template_ = template_key(*tmpl);

    auto version = tmpl->major_version();
    if (!version)
        co_return version.take_error();
    log.info("  Major version: {}", *version);
    if (tmpl->requires_randomx())
        log.info("Algorithm: RandomX (HF v{}) ✓", *version);
    else
        log.info("Algorithm: CryptoNight (HF v{}) ✓", *version);
    // Decoding here, rather than through the one-argument job_from_template, gives the error its
    // prefix.
    auto blob = HashingBlob::from_hex(tmpl->blockhashing_blob);
    if (!blob)
        co_return make_error("Failed to decode blob: " + blob.error().message);
    co_return job_from_template(*tmpl, std::move(blob).value());
}

Result<void> SoloMiner::start(Runtime& runtime) {
    auto& log = log::solo();
    // This must finish before the refresh task is spawned below, because `prepare` also sets
    // `first_template_`.
    auto first = block_on_value(runtime, prepare());
    if (!first)
        return first.take_error();
    auto jobs = run_.jobs();
    auto intake = std::make_shared<const JobIntake>(
        run_.engines(),
        [jobs](std::shared_ptr<const MiningJob> job) { jobs->publish(std::move(job)); });
    // The first job goes through the intake on this thread and is published by hand, so the slot
    // is filled before any hashing thread starts.
    auto prepared = intake->prepare(std::move(first).value());
    if (!prepared)
        return prepared.take_error();
    jobs->publish(std::move(prepared).value());
    auto [sender, receiver] = make_found_block_channel();
    auto sink = std::make_shared<SoloBlockSink>(std::move(sender), telemetry_);

    log.info("Spawning {} mining threads...", run_.plan().count);
    if (auto started = run_.start_threads(sink); !started) {
        // No task has been spawned at this point, so dropping the sender is enough to undo the
        // channel.
        sink->close();
        return started;
    }
    log.info("✓ All mining threads started!");

    // The submission task is awaited at the end so that a block already being
    // handed in when mining stops is not cut off by the process exit.
    // An accepted block makes the refresh task fetch the next template at
    // once: every hash on the old one could only find an orphan.
    auto block_accepted = std::make_shared<WakeSignal>(runtime.executor());
    // Without this the refresh task would sleep until its next tick, up to a whole period away,
    // before it noticed the stop.
    run_.stop()->on_request([block_accepted] { block_accepted->notify(); });
    auto submission_done = asio::co_spawn(
        runtime.context(),
        block_submission_task(
            BlockSubmissionInputs{client_, run_.stats(), run_.stop(), jobs, block_accepted,
                                  timings_.submit_retry_delay, telemetry_},
            std::move(receiver)),
        asio::use_future);
    run_.spawn_stats_task(runtime, timings_.stats_period, /*report_at_start=*/true);
    // The runtime goes in as a plain pointer, so it has to outlive the task.
    runtime.spawn(
        template_refresh_task(std::make_shared<const TemplateRefreshInputs>(TemplateRefreshInputs{
            client_, wallet_address_, run_.stop(), jobs, intake, timings_.refresh_period, &runtime,
            first_template_, block_accepted})));

    Result<void> mined = run_.wait();
    // No thread sends any more: the channel closes once the queue is drained.
    sink->close();
    // The order matters when the threads ended on their own: with no stop requested, the
    // submission task ends only once the channel is closed and drained, so waiting before the
    // close would block forever. An error from the threads is returned only afterwards, so blocks
    // already queued still get their turn.
    submission_done.wait();
    if (!mined)
        return mined;
    log.info("Mining stopped.");
    return {};
}

}  // namespace zol
