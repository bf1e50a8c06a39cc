#include "fcls.h"
#include "pixel_loop.h"

#include <type_traits>

namespace kap::unmixing {

template <class T>
void fcls_core(const FclsShapes& shapes, const T* E, double p, const T* Y, T* out, CallProgress& progress)
{
    static_assert(std::is_same_v<T, double>, "the FCLS solver works in double precision");
    // The range stays 64-bit end to end: a pixel count past 2^31 must not wrap.
    const std::size_t pixelCount = shapes.pixels.cols;
    if (pixelCount == 0) return;
    const std::uint64_t bands = shapes.pixels.rows;
    SubsetCache subsets(kSubsetCacheBytes);
    const FclsSolver prototype(shapes.endmembers, E, p, &subsets);
    const std::uint64_t outRows = prototype.endmemberCount();
    forEachPixel(
        prototype, pixelCount, Y, bands,
        [&](FclsSolver& solver, std::size_t j) { solver.unmix(Y + bands * j, out + outRows * j); }, progress);
}

template void fcls_core<double>(const FclsShapes&, const double*, double, const double*, double*, CallProgress&);

} // namespace kap::unmixing
