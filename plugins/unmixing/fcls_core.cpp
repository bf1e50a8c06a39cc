#include "fcls.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <type_traits>

namespace kap::unmixing {

namespace {
// Enough for tens of thousands of subsets of a 200-band scene.
constexpr std::size_t kSubsetCacheBytes = std::size_t{256} << 20;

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
} // namespace

template <class T>
void fcls_core(const FclsShapes& shapes, const T* E, double p, const T* Y, T* out)
{
    static_assert(std::is_same_v<T, double>, "the FCLS solver works in double precision");
    // The range stays 64-bit end to end: a pixel count past 2^31 must not wrap.
    const std::size_t pixelCount = shapes.pixels.cols;
    if (pixelCount == 0) return;
    const std::uint64_t bands = shapes.pixels.rows;
    // Built once on this thread; every worker thread solves with its own
    // copy, made the first time it takes pixels, since a solve writes into
    // the solver's working arrays.
    SubsetCache subsets(kSubsetCacheBytes);
    const FclsSolver prototype(shapes.endmembers, E, p, &subsets);
    tbb::enumerable_thread_specific<FclsSolver> solvers(prototype);
    const std::uint64_t outRows = prototype.endmemberCount();
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, pixelCount, 1),
        [&](const tbb::blocked_range<std::size_t>& pixels) {
            FclsSolver& solver = solvers.local();
            for (std::size_t j = pixels.begin(); j != pixels.end(); ++j) {
                if (j + 1 != pixels.end()) prefetchPixel(Y + bands * (j + 1), bands);
                solver.unmix(Y + bands * j, out + outRows * j);
            }
        },
        tbb::auto_partitioner());
}

template void fcls_core<double>(const FclsShapes&, const double*, double, const double*, double*);

} // namespace kap::unmixing
