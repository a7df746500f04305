/*
 * Finds the fastest number of lanes for each algorithm variant while mining goes on. Each variant
 * has its own State, which moves from Fresh through Measuring to Settled, or straight to Settled
 * when the cache knows the answer. lanes_for says how many lanes to use and is the call that
 * advances the phases, while record adds finished batches to the current trial. One mutex guards
 * all states; close_trial and settle run with it already held and must not lock it again.
 */
#include "mining/intensity_tuner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "utils/log.hpp"

namespace zol {
namespace {

using crypto::CnVariant;

// The algorithm's name in the cache: "cn/0", "cn/1", "cn/2" or "cn/r".
std::string cache_name(CnVariant variant) {
    // These names are stored in the cache file, so changing one makes the entries saved under it
    // go unfound.
    if (variant == CnVariant::R)
        return "cn/r";
    return "cn/" + std::to_string(crypto::cn_variant_number(variant));
}

}  // namespace

IntensityTuner::IntensityTuner(TunerSettings settings) : settings_(std::move(settings)) {
    // With zero threads the tally would be empty, record would refuse every batch and no trial
    // could close.
    settings_.threads = std::max<std::uint64_t>(settings_.threads, 1);
}

IntensityKey IntensityTuner::key_of(CnVariant variant) const {
    return {settings_.processor, settings_.threads, cache_name(variant)};
}

std::uint32_t IntensityTuner::lanes_for(CnVariant variant, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    State& state = states_[static_cast<std::size_t>(variant)];
    switch (state.phase) {
        case State::Phase::Settled:
            return state.chosen;
        case State::Phase::Fresh: {
            // Both outcomes leave Fresh, so the file is read once per variant. The lock is held
            // meanwhile, and other threads wait for the answer.
            const std::optional<std::uint32_t> cached =
                settings_.cache ? settings_.cache->find(key_of(variant)) : std::nullopt;
            if (cached) {
                state.phase = State::Phase::Settled;
                state.chosen = *cached;
                log::mining().info("Intensity for {}: {} (auto; measured before, remembered in {})",
                                   crypto::cn_variant_name(variant), *cached,
                                   settings_.cache->file().string());
                return state.chosen;
            }
            const auto trial = settings_.timings.settle + settings_.timings.measure;
            log::mining().info(
                "Measuring the best intensity for {} while mining: 1 to 5, four times, about {} s",
                crypto::cn_variant_name(variant),
                std::chrono::duration_cast<std::chrono::seconds>(trial * kTrials.size()).count());
            state.phase = State::Phase::Measuring;
            state.trial = 0;
            state.began = now;
            state.tally.assign(settings_.threads, ThreadTally{});
            return kTrials[0];
        }
        case State::Phase::Measuring:
            break;
    }
    // Elapsed time is not enough: a trial without a counted batch stays open, which also keeps
    // close_trial from dividing by zero reporting threads.
    if (now - state.began >= settings_.timings.settle + settings_.timings.measure && state.measured)
        close_trial(variant, state, now);
    // close_trial may just have settled the variant, so the phase is read again; after the last
    // trial, state.trial is past the end of kTrials.
    return state.phase == State::Phase::Settled ? state.chosen : kTrials[state.trial];
}

void IntensityTuner::record(CnVariant variant, std::uint32_t thread, std::uint32_t lanes,
                            std::uint64_t hashes, Clock::time_point began, Clock::duration took) {
    std::lock_guard lock(mutex_);
    State& state = states_[static_cast<std::size_t>(variant)];
    // Drops batches run with another trial's lanes and those begun while the trial was settling.
    // With a trial begun at 10 s and 2 s of settling, a batch begun at 11.9 s is ignored and one
    // begun at 12 s counts.
    if (state.phase != State::Phase::Measuring || lanes != kTrials[state.trial] ||
        began < state.began + settings_.timings.settle || thread >= state.tally.size() ||
        hashes == 0 || took <= Clock::duration::zero())
        return;
    state.tally[thread].hashes += hashes;
    state.tally[thread].busy += took;
    state.measured = true;
}

void IntensityTuner::close_trial(CnVariant variant, State& state, Clock::time_point now) {
    // Called once a batch was counted. The trial's rate: each thread's hashes over its time in
    // hashing (a thread waiting for a pool's verdict is not slower at hashing), summed over the
    // threads and scaled to all of them when some had no batch.
    double rate = 0;
    std::uint64_t reporting = 0;
    for (const ThreadTally& t : state.tally) {
        const double seconds = std::chrono::duration<double>(t.busy).count();
        if (t.hashes == 0 || seconds <= 0)
            continue;
        rate += static_cast<double>(t.hashes) / seconds;
        ++reporting;
    }
    state.tally.assign(settings_.threads, ThreadTally{});
    state.began = now;
    state.measured = false;
    // If 3 of 4 threads reported and sum to 300 H/s, the trial counts as 300 * 4 / 3 = 400 H/s, so
    // that it compares fairly with trials where all reported.
    rate *= static_cast<double>(settings_.threads) / static_cast<double>(reporting);
    // Read before the trial index moves on, so that the rate is filed under the lanes that
    // produced it.
    const std::uint32_t lanes = kTrials[state.trial];
    state.rates[lanes].push_back(rate);
    if (++state.trial == kTrials.size())
        settle(variant, state);
}

void IntensityTuner::settle(CnVariant variant, State& state) {
    // Indexed by the number of lanes itself, which leaves slot 0 unused.
    std::array<double, 6> median{};
    double best_rate = -1;
    std::string rates;
    for (std::uint32_t lanes = 1; lanes < state.rates.size(); ++lanes) {
        std::vector<double>& trials = state.rates[lanes];
        if (trials.empty())
            continue;
        std::sort(trials.begin(), trials.end());
        const std::size_t n = trials.size();
        // Covers odd and even counts: with four trials it averages the middle two, with three it
        // takes the middle one twice. Sorted rates 90, 100, 110 and 300 give 105, so a single
        // outlier hardly counts.
        median[lanes] = (trials[(n - 1) / 2] + trials[n / 2]) / 2;
        best_rate = std::max(best_rate, median[lanes]);
        rates += fmt::format("{}{}: {:.0f}", rates.empty() ? "" : ", ", lanes, median[lanes]);
    }
    // Of the rates within kTie of the fastest, the fewest hashes in flight:
    // they need fewer scratchpads, so the choice is the less exposed to cache
    // that other work takes later.
    std::uint32_t best = 0;
    // Goes upwards and stops at the first match. If kTie were 0.02, medians of 985 for 2 lanes and
    // 1000 for 4 would choose 2, as 985 is above 980.
    for (std::uint32_t lanes = 1; lanes < state.rates.size() && best == 0; ++lanes) {
        if (!state.rates[lanes].empty() && median[lanes] >= best_rate * (1 - kTie))
            best = lanes;
    }
    state.phase = State::Phase::Settled;
    state.chosen = best;
    state.tally.clear();
    log::mining().info("Intensity for {}: {} (auto; {} H/s)", crypto::cn_variant_name(variant),
                       best, rates);
    // A failed write costs only a warning, as the choice already stands in `state` for this run.
    if (settings_.cache)
        settings_.cache->store(key_of(variant), best);
}

std::optional<std::uint32_t> IntensityTuner::chosen(CnVariant variant) const {
    std::lock_guard lock(mutex_);
    const State& state = states_[static_cast<std::size_t>(variant)];
    if (state.phase != State::Phase::Settled)
        return std::nullopt;
    return state.chosen;
}

}  // namespace zol
