/*
 * Checks the hand-off of work from background threads to a main thread that drains a queue. In
 * most of the threaded tests the test's own thread plays the main thread in drainUntil, while a
 * second thread calls runSync and sets a flag when it is through. That flag must be set before the
 * join: runSync returns only once its task has been dealt with or the queue is closed, so joining
 * without draining would block both threads.
 */
#include "main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kap::download {
namespace {

using Clock = std::chrono::steady_clock;

// The main thread of these tests drains until told to stop.
void drainUntil(MainQueue& queue, const std::atomic<bool>& done)
{
    while (!done.load()) {
        // The wait is limited to 20 ms because setting done does not wake the queue. Without a
        // limit the loop could sleep on after the last task.
        queue.waitForWork(Clock::now() + std::chrono::milliseconds(20));
        queue.drain();
    }
}

TEST(DownloadMainQueue, RunSyncRunsOnTheMainThreadAndWaits)
{
    MainQueue queue;
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> done{false};
    std::vector<int> order;
    std::thread background([&] {
        for (int i = 0; i < 50; ++i) {
            std::thread::id ranOn;
            // Capturing locals by reference is sound here, since the caller stays in runSync until
            // the task has finished.
            EXPECT_TRUE(queue.runSync([&, i] {
                ranOn = std::this_thread::get_id();
                order.push_back(i);
            }));
            // Waited for: the task's effects are visible here.
            EXPECT_EQ(ranOn, mainThread);
            EXPECT_EQ(order.back(), i);
        }
        done.store(true);
    });
    drainUntil(queue, done);
    background.join();
    EXPECT_EQ(order.size(), 50u);
}

TEST(DownloadMainQueue, PostedWorkKeepsItsOrderAmongWaitingWork)
{
    MainQueue queue;
    std::vector<std::string> order;
    queue.post([&] { order.push_back("a"); });
    queue.post([&] { order.push_back("b"); });
    std::atomic<bool> done{false};
    std::thread background([&] {
        // If this ran at once instead of queueing behind the posted tasks, "c" could come first.
        queue.runSync([&] { order.push_back("c"); });
        done.store(true);
    });
    drainUntil(queue, done);
    background.join();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DownloadMainQueue, CloseReleasesAWaitingCallerWithoutRunningItsTask)
{
    MainQueue queue;
    std::atomic<bool> queued{false}, ran{false};
    bool result = true;
    std::thread background([&] {
        // Set before the call, so it only shows that the thread is running. The wait for work
        // further down covers the gap until the task is queued.
        queued.store(true);
        result = queue.runSync([&] { ran.store(true); });
    });
    while (!queued.load()) std::this_thread::yield();
    // Wait until the task really sits in the queue, then end the "loop".
    queue.waitForWork(Clock::now() + std::chrono::seconds(5));
    // Nothing has drained the queue, so closing it is the one thing that can release the
    // background thread.
    queue.close();
    background.join();
    // The variable started as true, so false must have come from runSync.
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran.load());
    // After the loop, hand-offs return at once and nothing runs.
    EXPECT_FALSE(queue.runSync([&] { ran.store(true); }));
    queue.post([&] { ran.store(true); });
    queue.drain();
    EXPECT_FALSE(ran.load());
}

TEST(DownloadMainQueue, ATaskThatThrowsEndsItsWaitAndTheQueueGoesOn)
{
    MainQueue queue;
    std::atomic<bool> done{false};
    bool rethrown = false;
    bool laterRan = false;
    std::thread background([&] {
        try {
            // The exception crosses threads: it is thrown on the draining thread and caught here,
            // in the caller that waits for the task.
            queue.runSync([] { throw std::runtime_error("task failed"); });
        } catch (const std::runtime_error& e) {
            rethrown = std::string(e.what()) == "task failed";
        }
        // Shows that drainUntil was not ended by the exception and still serves later tasks.
        EXPECT_TRUE(queue.runSync([&] { laterRan = true; }));
        done.store(true);
    });
    drainUntil(queue, done);
    background.join();
    EXPECT_TRUE(rethrown);
    EXPECT_TRUE(laterRan);

    // A posted task has no waiter: its exception leaves drain, and the work
    // queued behind it runs on the next drain.
    bool behind = false;
    queue.post([] { throw std::runtime_error("posted failed"); });
    queue.post([&] { behind = true; });
    EXPECT_THROW(queue.drain(), std::runtime_error);
    // The drain stopped at the exception, so the second task had not run yet but was not lost
    // either.
    EXPECT_FALSE(behind);
    queue.drain();
    EXPECT_TRUE(behind);
}

TEST(DownloadMainQueue, WakeIsCalledForEveryQueuedTask)
{
    std::atomic<int> wakes{0};
    MainQueue queue([&] { ++wakes; });
    queue.post([] {});
    queue.post([] {});
    // Two posts without a drain between them give two wakes; they are not merged into one.
    EXPECT_EQ(wakes.load(), 2);
    queue.drain();
}

TEST(DownloadMainQueue, WaitForWorkReturnsAtTheDeadline)
{
    MainQueue queue;
    const auto start = Clock::now();
    queue.waitForWork(start + std::chrono::milliseconds(30));
    // Only the lower limit is checked, because a busy machine may wake the thread late. The start
    // is taken before the wait, so the measured time cannot fall short of the 30 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

} // namespace
} // namespace kap::download
