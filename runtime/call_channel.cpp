// Progress reports and stop requests between a running plug-in and its caller.
#include "call_channel.h"

namespace kaphost {

namespace {
thread_local CallControl* currentControl = nullptr;
} // namespace

std::optional<CallControl::Progress> CallControl::progress() const
{
    if (!reported_.load(std::memory_order_acquire)) return std::nullopt;
    return Progress{done_.load(std::memory_order_relaxed), total_.load(std::memory_order_relaxed)};
}

void CallControl::requestStop() { stop_.store(true, std::memory_order_relaxed); }

bool CallControl::stopRequested() const { return stop_.load(std::memory_order_relaxed); }

void CallControl::report(std::uint64_t done, std::uint64_t total)
{
    // Reports come from every worker of a parallel loop, once a chunk: only
    // a change is written, so that most reports leave the shared line alone.
    if (total_.load(std::memory_order_relaxed) != total) total_.store(total, std::memory_order_relaxed);
    std::uint64_t seen = done_.load(std::memory_order_relaxed);
    while (done > seen && !done_.compare_exchange_weak(seen, done, std::memory_order_relaxed)) {}
    if (!reported_.load(std::memory_order_relaxed)) reported_.store(true, std::memory_order_release);
}

namespace detail {

CallScope::CallScope(CallControl* control) : previous_(currentControl) { currentControl = control; }
CallScope::~CallScope() { currentControl = previous_; }

} // namespace detail

} // namespace kaphost

// The tests build one copy of the runtime without these exports, to show
// that the plug-ins still load and run in a host that lacks the channel.
#ifndef KAPHOST_WITHOUT_CALL_CHANNEL
extern "C" {

kapCall* kapCallCurrent(void) { return reinterpret_cast<kapCall*>(kaphost::currentControl); }

void kapCallReportProgress(kapCall* call, std::uint64_t done, std::uint64_t total)
{
    if (call != nullptr) reinterpret_cast<kaphost::CallControl*>(call)->report(done, total);
}

int kapCallStopRequested(const kapCall* call)
{
    return call != nullptr && reinterpret_cast<const kaphost::CallControl*>(call)->stopRequested() ? 1 : 0;
}

} // extern "C"
#endif
