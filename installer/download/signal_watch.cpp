#include "signal_watch.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace kap::download {

SignalWatch::SignalWatch(std::function<void()> onSignal) : onSignal_(std::move(onSignal))
{
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, &previousMask_);
    watcher_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch()
{
    stopping_.store(true);
    watcher_.join();
    const timespec now{0, 0};
    while (sigtimedwait(&signals_, nullptr, &now) > 0) caught_.store(true);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void SignalWatch::watch()
{
    // Waking now and then is what lets the destructor end the watch without
    // sending a signal of its own.
    const timespec step{0, 100 * 1000 * 1000};
    while (!stopping_.load()) {
        if (sigtimedwait(&signals_, nullptr, &step) > 0) {
            caught_.store(true);
            onSignal_();
        }
    }
}

} // namespace kap::download
