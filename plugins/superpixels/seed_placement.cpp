// Seed grid and gradient perturbation of the cluster centres.
//
// The grid's shape follows the aspect ratio so that the seeds are about
// equally spaced along both axes and their number comes close to K; the
// larger of the two spacings, rounded up, becomes the grid step S that bounds
// every search window later. Moving each seed to the least-gradient pixel of
// its 3 x 3 neighbourhood keeps seeds off edges and off noisy pixels.
#include "superpixel_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kap::superpixels {

namespace {

// Truncates a non-negative position to a pixel index, kept inside [0, size)
// so that rounding in single precision on very large images cannot address
// a pixel past the edge.
template <class T>
std::uint64_t indexInside(T position, std::uint64_t size)
{
    const auto index = static_cast<std::uint64_t>(position);
    return index < size ? index : size - 1;
}

// Seed count along one axis for the general grid: trunc(sqrt(ratio) + 0.5),
// the root in T and the half added in double, capped at the axis length.
template <class T>
std::uint64_t seedsAlongAxis(T ratio, std::uint64_t axisLength)
{
    const double rounded = static_cast<double>(std::sqrt(ratio)) + 0.5;
    // The grid branches guarantee ratio > 1; a NaN ratio (which the engine
    // never produces) is not converted.
    if (!(rounded >= 0.0)) return 0;
    if (rounded >= static_cast<double>(axisLength)) return axisLength;
    return static_cast<std::uint64_t>(rounded);
}

// Gradient of the guide image at (r, c): the squared central differences
// across the row and the column. The differences are taken in T, their
// squares and the sum in double; pixels on the border or outside the image
// have none and get the largest double, so a centre never moves onto them.
// A no-data pixel, or one whose differences would read a no-data pixel, is
// treated as the border is.
template <class T>
double guideGradient(const SuperpixelEngine<T>& engine, std::int64_t r, std::int64_t c)
{
    constexpr double kNone = std::numeric_limits<double>::max();
    const std::uint64_t rows = engine.rows;
    if (r < 1 || c < 1) return kNone;
    const auto ur = static_cast<std::uint64_t>(r);
    const auto uc = static_cast<std::uint64_t>(c);
    if (ur + 1 >= rows || uc + 1 >= engine.cols) return kNone;
    const std::uint64_t p = uc * rows + ur;
    if (!engine.holdsData(p) || !engine.holdsData(p - 1) || !engine.holdsData(p + 1) || !engine.holdsData(p - rows) ||
        !engine.holdsData(p + rows))
        return kNone;
    const T* guide = engine.guide;
    const T across = guide[p - 1] - guide[p + 1];
    const T along = guide[p - rows] - guide[p + rows];
    const double a = static_cast<double>(across);
    const double b = static_cast<double>(along);
    return a * a + b * b;
}

template <class T>
void copySpectrum(const T* cube, std::uint64_t numPixels, std::uint64_t pixel, std::vector<T>& spectrum)
{
    for (std::size_t b = 0; b < spectrum.size(); ++b) spectrum[b] = cube[b * numPixels + pixel];
}

} // namespace

template <class T>
void SuperpixelEngine<T>::placeSeeds()
{
    const T aspect = static_cast<T>(cols) / static_cast<T>(rows);
    const T requested = static_cast<T>(numSuperpixels);
    std::uint64_t seedRows = 0;
    std::uint64_t seedCols = 0;
    if (aspect >= requested) {
        seedCols = std::min(cols, numSuperpixels);
        seedRows = 1;
    } else if (T(1) >= aspect * requested) {
        seedRows = std::min(rows, numSuperpixels);
        seedCols = 1;
    } else {
        seedCols = seedsAlongAxis(aspect * requested, cols);
        seedRows = seedsAlongAxis(requested / aspect, rows);
    }

    centers.clear();
    centerSpectra.clear();
    centers.reserve(seedRows * seedCols);
    centerSpectra.reserve(seedRows * seedCols);

    const T stepR = static_cast<T>(rows) / static_cast<T>(seedRows);
    const T stepC = static_cast<T>(cols) / static_cast<T>(seedCols);
    const T step = std::ceil(std::max(stepR, stepC));
    // Without seeds a step is infinite and has no integer value.
    gridStep = std::isfinite(step) ? static_cast<std::uint64_t>(step) : 0;
    if (seedCols == 0 || seedRows == 0) return;

    const T offR = std::max(T(0), std::floor(stepR * T(0.5) - T(0.5)));
    const T offC = std::max(T(0), std::floor(stepC * T(0.5) - T(0.5)));
    for (std::uint64_t j = 0; j < seedCols; ++j) {
        const T colProduct = static_cast<T>(j) * stepC;
        const double colPos = static_cast<double>(colProduct) + 0.5 + static_cast<double>(offC);
        const std::uint64_t c = indexInside(colPos, cols);
        for (std::uint64_t i = 0; i < seedRows; ++i) {
            const T rowProduct = static_cast<T>(i) * stepR;
            const double rowPos = static_cast<double>(rowProduct) + 0.5 + static_cast<double>(offR);
            const std::uint64_t r = indexInside(rowPos, rows);
            if (!holdsData(c * rows + r)) continue;
            centers.push_back(ClusterCenter<T>{static_cast<T>(r), static_cast<T>(c), 0});
            centerSpectra.emplace_back(bands, T(0));
            copySpectrum(cube, numPixels, c * rows + r, centerSpectra.back());
        }
    }
}

template <class T>
void SuperpixelEngine<T>::perturbSeeds()
{
    if (gridStep < 3 || centers.empty()) return;
    for (std::size_t k = 0; k < centers.size(); ++k) {
        const auto r = static_cast<std::int64_t>(indexInside(centers[k].row, rows));
        const auto c = static_cast<std::int64_t>(indexInside(centers[k].col, cols));
        std::int64_t bestR = r;
        std::int64_t bestC = c;
        double best = guideGradient(*this, r, c);
        for (std::size_t n = 0; n < rowOffsets8.size(); ++n) {
            const std::int64_t nr = r + rowOffsets8[n];
            const std::int64_t nc = c + colOffsets8[n];
            const double g = guideGradient(*this, nr, nc);
            // Strict: ties keep the centre, and the earliest neighbour wins.
            if (g < best) {
                best = g;
                bestR = nr;
                bestC = nc;
            }
        }
        centers[k].row = static_cast<T>(bestR);
        centers[k].col = static_cast<T>(bestC);
        const auto pixel = static_cast<std::uint64_t>(bestC) * rows + static_cast<std::uint64_t>(bestR);
        copySpectrum(cube, numPixels, pixel, centerSpectra[k]);
    }
}

template void SuperpixelEngine<float>::placeSeeds();
template void SuperpixelEngine<double>::placeSeeds();
template void SuperpixelEngine<float>::perturbSeeds();
template void SuperpixelEngine<double>::perturbSeeds();

} // namespace kap::superpixels
