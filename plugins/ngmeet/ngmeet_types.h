// Shapes and parameters shared by the denoising kernels.
//
// Axis order everywhere: a cube is rows x cols x bands in the host's
// column-major layout, voxel (r, c, b) at r + c * rows + b * rows * columns.
// Keeping the host's order means the cube is read in place and the spectral
// products see it as a pixelCount x bands matrix without a copy.
#pragma once

#include <cstddef>

namespace kap::ngmeet {

struct CubeShape {
    int rows = 0;
    int columns = 0;
    int bands = 0;
};

// A cube projected on a spectral subspace: rows x cols x subspaceDim.
struct ProjectedShape {
    int rows = 0;
    int columns = 0;
    int subspaceDim = 0;
};

// The run's parameters, in the order the plug-in receives them.
template <class T>
struct DenoiseParams {
    int patchSize = 0;      // side p of the square patches
    int searchRadius = 0;   // half-width of a search window, in patch positions
    int gridStep = 0;       // spacing of the key-patch grid
    int iterationCount = 0; // outer iterations
    int subspaceDim = 0;    // spectral subspace dimension of the first iteration
    int groupSize = 0;      // patches per group before the first decrement of 10
    T sigma = 0;            // noise standard deviation of the input
    T wnnmConstant = 0;     // constant of the singular-value weights
    T noiseScale = 0;       // factor on the re-estimated patch noise levels
};

// Where patches can sit in an image of rows x cols: top-left corners
// 0 .. patchRows - 1 and 0 .. patchCols - 1; patch q = row + column * patchRows.
struct PatchGrid {
    int rows = 0;
    int columns = 0;
    int patchSize = 0;
    int patchRows = 0;
    int patchCols = 0;

    PatchGrid() = default;
    PatchGrid(int imageRows, int imageColumns, int side)
        : rows(imageRows), columns(imageColumns), patchSize(side), patchRows(imageRows - side + 1),
          patchCols(imageColumns - side + 1)
    {
    }
    std::size_t patchCount() const { return static_cast<std::size_t>(patchRows) * static_cast<std::size_t>(patchCols); }
    std::size_t pixelCount() const { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns); }
};

} // namespace kap::ngmeet
