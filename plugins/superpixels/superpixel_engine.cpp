// Engine construction and the order of the phases.
#include "superpixel_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kap::superpixels {

template <class T>
SuperpixelEngine<T>::SuperpixelEngine(const T* guideImage, SegmentationParams params, ImageShape shape,
                                      const T* cubeData, double* labelMap, double* segmentCount,
                                      const std::uint8_t* validity)
    : guide(guideImage), rows(shape.rows), cols(shape.cols), numPixels(shape.rows * shape.cols), bands(shape.bands),
      cube(cubeData), labelMapOut(labelMap), segmentCountOut(segmentCount), numSuperpixels(params.numSuperpixels),
      numIterations(params.numIterations), compactness(static_cast<T>(params.compactness)),
      // Neighbours in memory order around a pixel: left column, own column,
      // right column, so that a scan in memory order meets them predictably.
      rowOffsets8{-1, 0, 1, -1, 1, -1, 0, 1}, colOffsets8{-1, -1, -1, 0, 0, 1, 1, 1}, rowOffsets4{0, -1, 1, 0},
      colOffsets4{-1, 0, 0, 1}, validPixels(validity), numValidPixels(numPixels)
{
    // Seeding addresses pixel (0, 0) and the clean-up divides by the number
    // of centres, so neither an empty image nor K = 0 has a meaning here.
    if (rows == 0 || cols == 0) throw std::invalid_argument("superpixel engine: the image has no pixels");
    if (numSuperpixels == 0)
        throw std::invalid_argument("superpixel engine: the number of superpixels must be at least 1");
    // A negative weight would reward distance; a non-finite one makes every
    // distance infinite or not a number.
    if (!(params.compactness >= 0.0) || !std::isfinite(compactness))
        throw std::invalid_argument("superpixel engine: the compactness must be finite and at least 0");
    labels.assign(numPixels, 0.0);
    if (validPixels != nullptr)
        numValidPixels = static_cast<std::uint64_t>(
            std::count_if(validPixels, validPixels + numPixels, [](std::uint8_t v) { return v != 0; }));
}

template <class T>
void segmentSuperpixels(const T* guide, SegmentationParams params, ImageShape shape, const T* cube, double* labelMapOut,
                        double* segmentCountOut, const std::uint8_t* validity, CallProgress& progress)
{
    SuperpixelEngine<T> engine(guide, params, shape, cube, labelMapOut, segmentCountOut, validity);
    engine.placeSeeds();
    engine.perturbSeeds();
    engine.runIterations(progress);
    progress.checkpoint();
    engine.enforceConnectivity();
    progress.advance(1);
}

template class SuperpixelEngine<float>;
template class SuperpixelEngine<double>;

template void segmentSuperpixels<float>(const float*, SegmentationParams, ImageShape, const float*, double*, double*,
                                        const std::uint8_t*, CallProgress&);
template void segmentSuperpixels<double>(const double*, SegmentationParams, ImageShape, const double*, double*, double*,
                                         const std::uint8_t*, CallProgress&);

} // namespace kap::superpixels
