#include "fcls.h"
#include "pixel_loop.h"
#include "pixel_screen.h"

#include <algorithm>
#include <type_traits>

namespace kap::unmixing {

namespace {

// The loop of both drivers: `screen` null solves every pixel as it is.
template <class T>
void solveEveryPixel(const FclsShapes& shapes, const T* E, double p, const T* Y, T* out, PixelScreen* screen,
                     CallProgress& progress)
{
    static_assert(std::is_same_v<T, double>, "the FCLS solver works in double precision");
    // The range stays 64-bit end to end: a pixel count past 2^31 must not wrap.
    const std::size_t pixelCount = shapes.pixels.cols;
    if (pixelCount == 0) return;
    const std::uint64_t bands = shapes.pixels.rows;
    SubsetCache subsets(kSubsetCacheBytes);
    FclsSolver prototype(shapes.endmembers, E, p, &subsets);
    prototype.checkStopsWith(&progress);
    const std::uint64_t outRows = prototype.endmemberCount();
    forEachPixel(
        prototype, pixelCount, Y, bands,
        [&](FclsSolver& solver, std::size_t j) {
            const T* y = Y + bands * j;
            T* x = out + outRows * j;
            if (screen != nullptr) {
                double squares = 0.0;
                const PixelScreen::Verdict verdict = screen->examine(y, bands, j, squares);
                if (verdict == PixelScreen::Verdict::noData) std::fill(x, x + outRows, kNoData);
                if (verdict != PixelScreen::Verdict::solve) return;
            }
            solver.unmix(y, x);
        },
        progress);
}

} // namespace

template <class T>
void fcls_core(const FclsShapes& shapes, const T* E, double p, const T* Y, T* out, CallProgress& progress)
{
    solveEveryPixel(shapes, E, p, Y, out, nullptr, progress);
}

template <class T>
void fcls_screened_core(const FclsShapes& shapes, const T* E, double p, const T* Y, T* out, PixelScreen& screen,
                        CallProgress& progress)
{
    solveEveryPixel(shapes, E, p, Y, out, &screen, progress);
}

template void fcls_core<double>(const FclsShapes&, const double*, double, const double*, double*, CallProgress&);
template void fcls_screened_core<double>(const FclsShapes&, const double*, double, const double*, double*, PixelScreen&,
                                         CallProgress&);

} // namespace kap::unmixing
