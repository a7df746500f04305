#pragma once
// `--intensity auto`: the number of CryptoNight hashes in flight per thread,
// measured while mining. The first time the threads hash an algorithm they
// try each intensity in turn, all threads together, for `measure` each (after
// `settle`, which lets new scratchpads and code warm up), in four passes: 1
// to 5, 5 to 1, 1 to 5, 5 to 1, so that a load that drifts weighs on every
// intensity alike. Each intensity's rate is the median of its four trials
// (the mean of the middle two): a burst of other work on the machine that
// slows one or two trials, which on a shared host comes and goes within
// seconds and hits the intensities with the most scratchpads hardest, does
// not decide. The fastest rate (of a tie, the lowest intensity) is kept for
// the rest of the process and remembered in the intensity cache; a later
// start finds it there and uses it at once.
// Every hash of a trial is a hash of the real job: nothing is lost.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cn_variant.hpp"
#include "mining/intensity_cache.hpp"

namespace zol {

struct TunerTimings {
    std::chrono::milliseconds settle{250};    // after each switch, before measuring
    std::chrono::milliseconds measure{1000};  // measured per trial
};

struct TunerSettings {
    TunerTimings timings{};
    std::uint64_t threads = 1;  // the run's hashing threads
    std::string processor;      // the processor's model, part of the cache key
    std::optional<IntensityCache> cache{};
};

class IntensityTuner {
  public:
    using Clock = std::chrono::steady_clock;

    // The intensities tried, in order.
    static constexpr std::array<std::uint32_t, 20> kTrials{1, 2, 3, 4, 5, 5, 4, 3, 2, 1,
                                                           1, 2, 3, 4, 5, 5, 4, 3, 2, 1};
    // Rates this close to the fastest's (a share of it) count as a tie, which
    // the lowest of them wins.
    static constexpr double kTie = 0.005;

    explicit IntensityTuner(TunerSettings settings);

    // The intensity that threads hashing `variant` use from `now` on; asked
    // by every thread before every batch. The first call for a variant looks
    // in the cache; a call after a trial's time closes that trial once it has
    // counted a batch (a trial whose threads hashed something else, or whose
    // batches all began while it settled, goes on until one is counted), and
    // after the last trial decides, logs the choice and remembers it.
    std::uint32_t lanes_for(crypto::CnVariant variant, Clock::time_point now);

    // Thread `thread` hashed `hashes` nonces at `lanes` hashes in flight in a
    // batch that began at `began` and took `took`. Only batches of the trial
    // in progress that began after its settling time count.
    void record(crypto::CnVariant variant, std::uint32_t thread, std::uint32_t lanes,
                std::uint64_t hashes, Clock::time_point began, Clock::duration took);

    // The intensity chosen for `variant`, or none while it is being measured
    // (or before its first job).
    std::optional<std::uint32_t> chosen(crypto::CnVariant variant) const;

  private:
    struct ThreadTally {
        std::uint64_t hashes = 0;
        Clock::duration busy{};
    };
    struct State {
        enum class Phase { Fresh, Measuring, Settled } phase = Phase::Fresh;
        std::size_t trial = 0;
        Clock::time_point began{};
        std::vector<ThreadTally> tally;
        bool measured = false;                     // a batch of the trial was counted
        std::array<std::vector<double>, 6> rates;  // per intensity, one per trial
        std::uint32_t chosen = 0;
    };

    IntensityKey key_of(crypto::CnVariant variant) const;
    void close_trial(crypto::CnVariant variant, State& state, Clock::time_point now);
    void settle(crypto::CnVariant variant, State& state);

    TunerSettings settings_;
    mutable std::mutex mutex_;
    std::array<State, 4> states_;
};

}  // namespace zol
