// The host's call threads: plug-in calls run here while the thread that
// asked for them waits, watches and may ask them to stop.
//
// Threads are kept and reused, since starting one costs more than a small
// call does. They block every signal, so that a Ctrl-C reaches the thread
// that waits (the one the caller's signal handling lives on).
#include "kaphost.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kaphost {

struct PendingCall::State {
    std::mutex mutex;
    std::condition_variable ended;
    std::atomic<bool> done{false};
    std::vector<ArrayPtr> outputs;
    std::exception_ptr failure;
};

namespace {

// Small calls come in quick succession (one pixel at a time, say): the
// waiting thread and an idle call thread look for news a little while
// before they sleep, which saves the two wake-ups of a hand-over.
constexpr std::chrono::microseconds kSpin{100};

template <class Ready>
bool spinUntil(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

class CallThreads {
public:
    static CallThreads& instance()
    {
        static const bool forkHandled = [] {
            pthread_atfork(nullptr, nullptr, &CallThreads::restartInChild);
            return true;
        }();
        (void)forkHandled;
        CallThreads* threads = current_.load(std::memory_order_acquire);
        if (threads == nullptr) {
            // Never destroyed: idle threads wait on it until the process ends.
            auto* fresh = new CallThreads;
            if (current_.compare_exchange_strong(threads, fresh))
                threads = fresh;
            else
                delete fresh;
        }
        return *threads;
    }

    void run(std::function<void()> job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (idle_.empty()) {
            lock.unlock();
            Worker* worker = spawn();
            lock.lock();
            idle_.push_back(worker);
        }
        Worker* worker = idle_.back();
        idle_.pop_back();
        lock.unlock();
        {
            std::lock_guard<std::mutex> workerLock(worker->mutex);
            worker->job = std::move(job);
            worker->hasJob.store(true, std::memory_order_release);
        }
        worker->wake.notify_one();
    }

private:
    // A forked child has none of the parent's threads, and the parent's pool
    // (its lock perhaps held by a thread that no longer exists) is left
    // alone: the child starts a pool of its own at its first call.
    static void restartInChild() { abandoned_ = current_.exchange(nullptr); }

    static inline std::atomic<CallThreads*> current_{nullptr};
    static inline CallThreads* abandoned_ = nullptr; // kept reachable, never used again

    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> job;
        std::atomic<bool> hasJob{false};
    };

    Worker* spawn()
    {
        auto* worker = new Worker; // lives as long as the process, like its thread
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous); // the new thread inherits the mask
        try {
            std::thread([this, worker] { serve(*worker); }).detach();
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            delete worker;
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return worker;
    }

    void serve(Worker& worker)
    {
        for (;;) {
            std::function<void()> job;
            spinUntil([&worker] { return worker.hasJob.load(std::memory_order_acquire); });
            {
                std::unique_lock<std::mutex> lock(worker.mutex);
                worker.wake.wait(lock, [&worker] { return static_cast<bool>(worker.job); });
                job = std::move(worker.job);
                worker.job = nullptr;
                worker.hasJob.store(false, std::memory_order_relaxed);
            }
            job();
            job = nullptr;
            std::lock_guard<std::mutex> lock(mutex_);
            idle_.push_back(&worker);
        }
    }

    std::mutex mutex_;
    std::vector<Worker*> idle_;
};

} // namespace

PendingCall::PendingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

PendingCall::~PendingCall()
{
    if (!state_) return;
    wait();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->outputs.clear();
}

bool PendingCall::waitFor(std::chrono::milliseconds timeout)
{
    if (spinUntil([this] { return state_->done.load(std::memory_order_acquire); })) return true;
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [this] { return state_->done.load(); });
}

void PendingCall::wait()
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ended.wait(lock, [this] { return state_->done.load(); });
}

std::vector<ArrayPtr> PendingCall::take()
{
    wait();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
    return std::move(state_->outputs);
}

PendingCall startOnCallThread(std::function<std::vector<ArrayPtr>()> work)
{
    auto state = std::make_shared<PendingCall::State>();
    CallThreads::instance().run([state, work = std::move(work)] {
        std::vector<ArrayPtr> outputs;
        std::exception_ptr failure;
        try {
            outputs = work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->outputs = std::move(outputs);
        state->failure = failure;
        state->done.store(true, std::memory_order_release);
        state->ended.notify_all();
    });
    return PendingCall(std::move(state));
}

PendingCall Plugin::start(std::vector<const zxArray*> inputs, int nout, CallControl* control) const
{
    return startOnCallThread([this, inputs = std::move(inputs), nout, control] { return call(inputs, nout, control); });
}

} // namespace kaphost
