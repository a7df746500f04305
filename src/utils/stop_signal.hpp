#pragma once
// The process's stop: requested once (Ctrl+C, SIGTERM), watched by whatever
// stage runs. Each stage that can be stopped says what a stop does to it;
// a stop that came before that runs its callback at once.

#include <functional>
#include <mutex>

namespace zol {

class StopSignal {
  public:
    // Replaces the current stage's callback. When the stop was already
    // requested, runs `on_stop` at once on the calling thread. Callbacks only
    // store into atomics or cut requests short.
    void on_stop(std::function<void()> on_stop);

    // Marks the stop and runs the current callback on the calling thread.
    // Later requests do the same again (each Ctrl+C is passed on).
    void request();

    bool requested() const;

  private:
    mutable std::mutex mutex_;
    std::function<void()> callback_;  // guarded by mutex_
    bool requested_ = false;          // guarded by mutex_
};

}  // namespace zol
