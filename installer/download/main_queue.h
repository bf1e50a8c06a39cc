// Hands work from background threads to the thread that runs the
// application loop, and waits until it has been done there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace kap::download {

class MainQueue {
public:
    // wake is called (with the queue locked, from any thread) whenever work
    // is queued; the loop must then call drain() on the main thread soon.
    explicit MainQueue(std::function<void()> wake = {});

    // From a background thread: runs task on the main thread and waits for it.
    // Returns false without running it once the loop has ended. An exception
    // that leaves the task is thrown again here, in the thread that waits.
    bool runSync(std::function<void()> task);
    // From any thread: queues task without waiting; dropped once closed.
    void post(std::function<void()> task);

    // Main thread: runs everything queued so far, in order. An exception that
    // leaves a posted task (which nobody waits for) leaves drain() once that
    // task counts as done; the jobs behind it stay queued.
    void drain();
    // Main thread: blocks until work is queued, the deadline passes or the
    // queue is closed.
    void waitForWork(std::chrono::steady_clock::time_point deadline);
    // Main thread, once the loop has ended: nothing queued or later will run,
    // and every waiting runSync returns false.
    void close();

private:
    struct Job {
        std::function<void()> task;
        bool done = false;
        std::exception_ptr failure;
    };

    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
    std::deque<Job> posted_; // owned here, unlike the waiting callers' jobs
    bool closed_ = false;
};

} // namespace kap::download
