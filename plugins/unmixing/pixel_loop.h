// The parallel loop of the whole-scene unmixing plug-ins: every pixel is
// solved on its own by a per-thread copy of one solver, so how the pixels
// are split between threads never changes what a pixel gets.
#pragma once

#include "kap_progress.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <cstddef>
#include <cstdint>

namespace kap::unmixing {

// A pixel spans a few pages at most, and the hardware prefetcher stops at
// each page boundary: asking for the next pixel while this one is solved
// keeps the solver from waiting on memory.
template <class T>
void prefetchPixel(const T* pixel, std::uint64_t bands)
{
    constexpr std::size_t kLine = 64;
    const auto* bytes = reinterpret_cast<const char*>(pixel);
    for (std::size_t offset = 0; offset < bands * sizeof(T); offset += kLine) __builtin_prefetch(bytes + offset);
}

// Calls solve(solver, j) for every pixel j < pixelCount of the bands x N
// matrix Y, pixels as the unit of work (grain 1) and the automatic
// partitioner choosing the chunks. Each worker thread copies `prototype`
// the first time it takes pixels, since a solve writes into the solver's
// working arrays. Reports the pixels of every chunk done to `progress`;
// when it asks the call to stop, the chunks not started are skipped and
// kap::Interrupted is thrown once the running ones have ended.
template <class Solver, class T, class Solve>
void forEachPixel(const Solver& prototype, std::size_t pixelCount, const T* Y, std::uint64_t bands, Solve&& solve,
                  CallProgress& progress)
{
    if (pixelCount == 0) return;
    tbb::enumerable_thread_specific<Solver> solvers(prototype);
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, pixelCount, 1),
        [&](const tbb::blocked_range<std::size_t>& pixels) {
            if (progress.cancelOnStop(context)) return;
            Solver& solver = solvers.local();
            for (std::size_t j = pixels.begin(); j != pixels.end(); ++j) {
                if (j + 1 != pixels.end()) prefetchPixel(Y + bands * (j + 1), bands);
                solve(solver, j);
            }
            progress.advance(pixels.size());
        },
        tbb::auto_partitioner(), context);
    CallProgress::throwIfCancelled(context);
}

} // namespace kap::unmixing
