// A small scene for the engine tests: it owns the guide image, the cube and
// the output buffers that an engine reads and writes in place.
#pragma once

#include "superpixel_engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace slic_test {

using kap::superpixels::ImageShape;
using kap::superpixels::SegmentationParams;
using kap::superpixels::SuperpixelEngine;

template <class T>
struct Scene {
    ImageShape shape;
    std::vector<T> guide;
    std::vector<T> cube;
    std::vector<double> labelMap;
    double count = -1.0;

    Scene(std::uint64_t rows, std::uint64_t cols, std::uint64_t bands, T fill = T(1))
        : shape{rows, cols, bands}, guide(rows * cols, fill), cube(rows * cols * bands, fill),
          labelMap(rows * cols, -1.0)
    {
    }

    std::uint64_t numPixels() const { return shape.rows * shape.cols; }
    T& at(std::uint64_t r, std::uint64_t c, std::uint64_t b) { return cube[b * numPixels() + c * shape.rows + r]; }
    T& guideAt(std::uint64_t r, std::uint64_t c) { return guide[c * shape.rows + r]; }

    SuperpixelEngine<T> engine(std::uint64_t numSuperpixels, std::uint64_t numIterations = 0,
                               const std::uint8_t* validity = nullptr, double compactness = 0.0)
    {
        return SuperpixelEngine<T>(guide.data(), SegmentationParams{numSuperpixels, numIterations, compactness},
                                   shape, cube.data(), labelMap.data(), &count, validity);
    }
};

enum class Values { Positive, Blocks, ZerosNegativesAndNaN };

// Random spectra of one kind on a rows x cols x bands scene, with the band
// sum as the guide. The zeros kind also holds one NaN value and one all-zero
// pixel (at (5, 5) and (11, 20) where the scene is large enough).
template <class T>
Scene<T> randomScene(Values kind, unsigned seed, std::uint64_t rows = 23, std::uint64_t cols = 31,
                     std::uint64_t bands = 7)
{
    Scene<T> scene(rows, cols, bands);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::uint64_t n = scene.numPixels();
    for (std::uint64_t b = 0; b < bands; ++b)
        for (std::uint64_t c = 0; c < cols; ++c)
            for (std::uint64_t r = 0; r < rows; ++r) {
                double v = 0.1 + uniform(random);
                if (kind == Values::Blocks)
                    v = 0.2 + 0.1 * static_cast<double>((r / 8 + 3 * (c / 10) + b) % 5) + 0.01 * uniform(random);
                if (kind == Values::ZerosNegativesAndNaN) {
                    v -= 0.4;
                    if (uniform(random) < 0.05) v = 0.0;
                }
                scene.at(r, c, b) = static_cast<T>(v);
            }
    if (kind == Values::ZerosNegativesAndNaN) {
        scene.at(5 % rows, 5 % cols, 3 % bands) = std::numeric_limits<T>::quiet_NaN();
        for (std::uint64_t b = 0; b < bands; ++b) scene.at(11 % rows, 20 % cols, b) = T(0);
    }
    for (std::uint64_t p = 0; p < n; ++p) {
        T sum = T(0);
        for (std::uint64_t b = 0; b < bands; ++b) sum += scene.cube[b * n + p];
        scene.guide[p] = sum;
    }
    return scene;
}

// The same value to the last bit (so -0 differs from +0); any NaN matches
// any NaN, since only "not a number" carries meaning.
template <class T>
bool sameValue(T a, T b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

} // namespace slic_test
