// Turns SIGINT, SIGTERM and SIGHUP into a call on a thread of its own for as
// long as it lives, so that an interrupted download can end through the
// usual way out (its destructors remove the temporary files) instead of
// being cut off where it stands.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace kap::download {

class SignalWatch {
public:
    // Must be created before the threads it is to cover: they inherit the
    // blocked signals from the creating thread. onSignal runs on the watch's
    // own thread, once per signal.
    explicit SignalWatch(std::function<void()> onSignal);
    // Restores the signal mask; a signal still pending counts as caught.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool caught() const { return caught_.load(); }

private:
    void watch();

    std::function<void()> onSignal_;
    sigset_t signals_{};
    sigset_t previousMask_{};
    std::atomic<bool> caught_{false};
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
};

} // namespace kap::download
