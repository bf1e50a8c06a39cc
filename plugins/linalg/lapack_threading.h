// Keeping every BLAS/LAPACK call on the thread that makes it.
//
// All parallel work in the plug-ins is TBB's, and BLAS/LAPACK is called from
// inside TBB tasks, many at once. Of the library's three builds only the
// OpenMP one serves that well: the sequential build hands out scratch
// buffers to concurrent callers without locking (their results corrupt each
// other), and the POSIX-threads build takes one process-wide mutex for every
// scratch buffer, hundreds of times per SVD, which serialises the callers.
// The OpenMP build does neither, but it sizes each call's team from the
// calling thread's OpenMP thread count, and on a TBB worker (or the host's
// thread) that count is the number of cores. So every call is made inside a
// CallingThreadOnly scope: the count is 1 for the call and restored after
// it. No team is started, nothing is oversubscribed, every call computes the
// same way whatever the number of threads, and the host's own OpenMP setting
// is left as it was.
#pragma once

#include "fortran_lapack.h"

namespace kap::linalg {

class CallingThreadOnly {
public:
    CallingThreadOnly() : previous_(omp_get_max_threads())
    {
        if (previous_ != 1) omp_set_num_threads(1);
        // The library's own count is its default for calls whose thread
        // count differs; at 1 it is never rewritten while calls run.
        static const bool configured = [] {
            openblas_set_num_threads(1);
            return true;
        }();
        (void)configured;
    }
    ~CallingThreadOnly()
    {
        if (previous_ != 1) omp_set_num_threads(previous_);
    }
    CallingThreadOnly(const CallingThreadOnly&) = delete;
    CallingThreadOnly& operator=(const CallingThreadOnly&) = delete;

private:
    int previous_;
};

// Whether the library that was loaded takes concurrent calls. False only for
// a sequential build, which the runtime linker can find in place of the
// linked one (the builds share one file name); callers then make their calls
// one at a time, slower but right.
inline bool concurrentCallsAreSafe()
{
    const CallingThreadOnly scope;
    return openblas_get_parallel() != 0;
}

} // namespace kap::linalg
