/*
 * Runs the segmentation on the smallest box of rows and columns that holds every data pixel, then
 * puts the labels back at full size. The validity map fixes the box; guide, cube and map are cut
 * to it, and the engine works on those copies. When the box is the whole image, the caller's
 * arrays go to the engine uncopied. The count needs no mapping back, so the engine writes it
 * straight to the caller.
 */
#include "valid_region.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace kap::superpixels {

namespace {

struct PixelBox {
    std::uint64_t row0;
    std::uint64_t col0;
    std::uint64_t rows;
    std::uint64_t cols;
};

PixelBox boxAroundData(const std::uint8_t* validity, std::uint64_t rows, std::uint64_t cols)
{
    // The low bounds start past the last index and the high ones at 0, so the first data pixel
    // sets all four. Data at (1, 2) and (3, 1) give a 3 x 2 box at (1, 1).
    std::uint64_t rowLo = rows, rowHi = 0, colLo = cols, colHi = 0;
    for (std::uint64_t c = 0; c < cols; ++c)
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (validity[c * rows + r] == 0) continue;
            rowLo = std::min(rowLo, r);
            rowHi = std::max(rowHi, r);
            colLo = std::min(colLo, c);
            colHi = std::max(colHi, c);
        }
    // Without a data pixel the bounds stay crossed, and the unsigned sizes below could wrap
    // around.
    if (rowLo == rows) throw std::invalid_argument("superpixel engine: no pixel holds data");
    return PixelBox{rowLo, colLo, rowHi - rowLo + 1, colHi - colLo + 1};
}

// The box's part of `planes` rows x cols planes, column-major like the source.
template <class E>
std::vector<E> cutBox(const E* source, std::uint64_t rows, std::uint64_t cols, std::uint64_t planes, PixelBox box)
{
    std::vector<E> cut(box.rows * box.cols * planes);
    E* out = cut.data();
    for (std::uint64_t b = 0; b < planes; ++b)
        for (std::uint64_t c = box.col0; c < box.col0 + box.cols; ++c) {
            // In a 5 x 4 image with the box at (1, 1), column 2 of plane 1 starts at 20 + 10 + 1 =
            // 31.
            const E* column = source + b * rows * cols + c * rows + box.row0;
            out = std::copy(column, column + box.rows, out);
        }
    return cut;
}

} // namespace

template <class T>
void segmentValidPixels(const T* guide, SegmentationParams params, ImageShape shape, const T* cube,
                        const std::uint8_t* validity, double* labelMapOut, double* segmentCountOut,
                        CallProgress& progress)
{
    const PixelBox box = boxAroundData(validity, shape.rows, shape.cols);
    const bool whole = box.rows == shape.rows && box.cols == shape.cols;
    std::vector<std::uint8_t> cutValidity;
    const std::uint8_t* boxValidity = validity;
    if (!whole) {
        cutValidity = cutBox(validity, shape.rows, shape.cols, 1, box);
        boxValidity = cutValidity.data();
    }
    // A box without no-data pixels runs as an unmasked call does.
    const std::uint64_t boxPixels = box.rows * box.cols;
    if (std::all_of(boxValidity, boxValidity + boxPixels, [](std::uint8_t v) { return v != 0; })) boxValidity = nullptr;

    if (whole) {
        segmentSuperpixels(guide, params, shape, cube, labelMapOut, segmentCountOut, boxValidity, progress);
        return;
    }
    const std::vector<T> boxGuide = cutBox(guide, shape.rows, shape.cols, 1, box);
    const std::vector<T> boxCube = cutBox(cube, shape.rows, shape.cols, shape.bands, box);
    std::vector<double> boxLabels(boxPixels, 0.0);
    segmentSuperpixels(boxGuide.data(), params, ImageShape{box.rows, box.cols, shape.bands}, boxCube.data(),
                       boxLabels.data(), segmentCountOut, boxValidity, progress);
    // The engine never sees the pixels outside the box, so their label 0 has to be written here.
    std::fill(labelMapOut, labelMapOut + shape.rows * shape.cols, 0.0);
    for (std::uint64_t c = 0; c < box.cols; ++c)
        std::copy_n(boxLabels.data() + c * box.rows, box.rows, labelMapOut + (box.col0 + c) * shape.rows + box.row0);
}

// The template's body is visible only in this source, so callers elsewhere link to these two
// instances.
template void segmentValidPixels<float>(const float*, SegmentationParams, ImageShape, const float*, const std::uint8_t*,
                                        double*, double*, CallProgress&);
template void segmentValidPixels<double>(const double*, SegmentationParams, ImageShape, const double*,
                                         const std::uint8_t*, double*, double*, CallProgress&);

} // namespace kap::superpixels
