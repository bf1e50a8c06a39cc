#include "main_queue.h"

namespace kap::download {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

bool MainQueue::runSync(std::function<void()> task)
{
    Job job{std::move(task), false, nullptr};
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(&job);
    changed_.notify_all();
    if (wake_) wake_();
    changed_.wait(lock, [&] { return job.done || closed_; });
    if (job.failure) std::rethrow_exception(job.failure);
    return job.done;
}

void MainQueue::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    posted_.push_back(Job{std::move(task), false, nullptr});
    jobs_.push_back(&posted_.back());
    changed_.notify_all();
    if (wake_) wake_();
}

void MainQueue::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!jobs_.empty() && !closed_) {
        Job* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        std::exception_ptr failure;
        try {
            job->task();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // Done whatever happened, so that its waiter never waits for ever.
        job->done = true;
        const bool posted = !posted_.empty() && job == &posted_.front();
        if (posted)
            posted_.pop_front();
        else
            job->failure = failure;
        changed_.notify_all();
        if (posted && failure) {
            lock.unlock();
            std::rethrow_exception(failure);
        }
    }
}

void MainQueue::waitForWork(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return !jobs_.empty() || closed_; });
}

void MainQueue::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    jobs_.clear();
    posted_.clear();
    changed_.notify_all();
}

} // namespace kap::download
