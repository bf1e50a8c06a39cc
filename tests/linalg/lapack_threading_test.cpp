// The library the plug-ins link must take concurrent calls without a lock,
// and each call must stay on its calling thread whatever that thread's
// OpenMP setting, leaving the setting as it found it.
#include "linalg.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>
#include <vector>

namespace {

std::size_t threadCount()
{
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

struct Observed {
    std::size_t threadsBefore = 0;
    std::size_t threadsAfter = 0;
    int settingAfter = 0;
};

// A product large enough for the library to split it over a team, made
// with the caller's OpenMP thread count set to `setting`.
Observed productWithSetting(int setting)
{
    omp_set_num_threads(setting);
    const kap::linalg::blas_int n = 400;
    std::vector<double> a(static_cast<std::size_t>(n * n), 0.5), c(a.size());
    Observed seen;
    seen.threadsBefore = threadCount();
    kap::linalg::gemm('N', 'N', n, n, n, 1.0, a.data(), n, a.data(), n, 0.0, c.data(), n);
    seen.threadsAfter = threadCount();
    seen.settingAfter = omp_get_max_threads();
    return seen;
}

TEST(LapackThreading, TheLinkedBuildTakesConcurrentCallsWithoutALock)
{
    EXPECT_TRUE(kap::linalg::concurrentCallsAreSafe());
    EXPECT_EQ(openblas_get_parallel(), 2) << "not the OpenMP build of the library";
}

// A thread just joined can still be listed in /proc for a moment, so the
// count may fall during a call; it must never rise.
TEST(LapackThreading, ACallStartsNoThreadsAndLeavesTheCallersSettingAsItWas)
{
    for (const int setting : {1, 4}) {
        const Observed here = productWithSetting(setting);
        EXPECT_LE(here.threadsAfter, here.threadsBefore) << "test thread, setting " << setting;
        EXPECT_EQ(here.settingAfter, setting) << "test thread";

        Observed there;
        std::thread([&there, setting] { there = productWithSetting(setting); }).join();
        EXPECT_LE(there.threadsAfter, there.threadsBefore) << "new thread, setting " << setting;
        EXPECT_EQ(there.settingAfter, setting) << "new thread";
    }
}

} // namespace
