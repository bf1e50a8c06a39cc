// A plug-in's end of the progress and stop channel (see kap_host.h): every
// plug-in reports and checks through this one class, so that it loads and
// runs the same in a host without the channel.
//
//   kap::CallProgress progress(pixelCount);   // on the thread of kapFunction
//   ... progress.advance(done);               // any thread, per chunk of work
//   ... progress.checkpoint();                // throws kap::Interrupted on a stop
//
// Reports and checks never change what the call computes.
#pragma once

#include "kap_host.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

// Weak references: in a host without the channel they stay null.
extern "C" {
kapCall* kapCallCurrent(void) __attribute__((weak));
void kapCallReportProgress(kapCall* call, uint64_t done, uint64_t total) __attribute__((weak));
int kapCallStopRequested(const kapCall* call) __attribute__((weak));
}

namespace kap {

// What a plug-in throws to leave a call that its caller asked to stop; the
// host knows it by its message.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

class CallProgress {
public:
    // `total` units of work lie ahead of the call running on this thread.
    explicit CallProgress(std::uint64_t total) : call_(currentCall()), total_(total)
    {
        if (call_ != nullptr) kapCallReportProgress(call_, 0, total_);
    }
    CallProgress(const CallProgress&) = delete;
    CallProgress& operator=(const CallProgress&) = delete;

    // One that reports to nobody and is never stopped: for kernels run
    // outside a plug-in call (tests, benchmarks).
    static CallProgress& none()
    {
        static CallProgress inert;
        return inert;
    }

    // For work that is sized only once the kernel has looked at it: the
    // total from now on. On the thread of kapFunction, before any advance.
    void setTotal(std::uint64_t total)
    {
        total_ = total;
        if (call_ != nullptr) kapCallReportProgress(call_, done_.load(std::memory_order_relaxed), total_);
    }

    // `units` more units are finished. Any thread.
    void advance(std::uint64_t units)
    {
        if (call_ == nullptr) return;
        kapCallReportProgress(call_, done_.fetch_add(units, std::memory_order_relaxed) + units, total_);
    }

    // Whether the caller wants the call to end. Any thread.
    bool stopRequested() const { return call_ != nullptr && kapCallStopRequested(call_) != 0; }

    // Leaves the call with Interrupted when the caller wants it to end.
    void checkpoint() const
    {
        if (stopRequested()) throw Interrupted();
    }

    // In the body of a TBB loop run under `context`: when the caller wants
    // the call to end, cancels the loop (the chunks not started are
    // skipped) and answers true, and the body returns at once. After the
    // loop, throwIfCancelled leaves the call.
    template <class Context>
    bool cancelOnStop(Context& context) const
    {
        if (!stopRequested()) return false;
        context.cancel_group_execution();
        return true;
    }

    template <class Context>
    static void throwIfCancelled(Context& context)
    {
        if (context.is_group_execution_cancelled()) throw Interrupted();
    }

private:
    CallProgress() : call_(nullptr), total_(0) {}

    static kapCall* currentCall()
    {
        const bool hostHasChannel =
            kapCallCurrent != nullptr && kapCallReportProgress != nullptr && kapCallStopRequested != nullptr;
        return hostHasChannel ? kapCallCurrent() : nullptr;
    }

    kapCall* call_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> done_{0};
};

} // namespace kap
