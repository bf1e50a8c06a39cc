#include "ngmeet_patches.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kap::ngmeet {
namespace {

template <class T>
struct Extracted {
    std::vector<T> patchMatrix;
    std::vector<T> guidePatches;
    std::vector<T> patchSigma;
};

template <class T>
Extracted<T> extract(const std::vector<T>& estimate, const std::vector<T>& noisy, const std::vector<T>& guide,
                     ProjectedShape shape, int p, T noiseScale, T sigma)
{
    PatchInputs<T> in;
    in.projectedEstimate = estimate.data();
    in.projectedNoisy = noisy.data();
    in.guideImage = guide.data();
    in.shape = shape;
    in.patchSize = p;
    in.noiseScale = noiseScale;
    in.sigma = sigma;
    const std::size_t count = static_cast<std::size_t>((shape.rows - p + 1) * (shape.columns - p + 1));
    const std::size_t length = static_cast<std::size_t>(p * p * shape.subspaceDim);
    Extracted<T> out{std::vector<T>(length * count), std::vector<T>(static_cast<std::size_t>(p * p) * count),
                     std::vector<T>(count)};
    PatchOutputs<T> to;
    to.patchMatrix = out.patchMatrix.data();
    to.guidePatches = out.guidePatches.data();
    to.patchSigma = out.patchSigma.data();
    extractPatches(in, to);
    return out;
}

// Voxel (r, c, j) of a 4 x 5 x 2 cube holds 100 j + 10 c + r.
std::vector<double> labelledCube()
{
    std::vector<double> cube(40);
    for (int j = 0; j < 2; ++j)
        for (int c = 0; c < 5; ++c)
            for (int r = 0; r < 4; ++r) cube[static_cast<std::size_t>(r + 4 * c + 20 * j)] = 100 * j + 10 * c + r;
    return cube;
}

TEST(ngmeetExtractPatches, ColumnOffsetFastestThenRowThenBand)
{
    const std::vector<double> cube = labelledCube();
    const std::vector<double> guide(cube.begin(), cube.begin() + 20);
    const Extracted<double> out = extract(cube, cube, guide, {4, 5, 2}, 2, 0.5, 0.1);
    // Patch q = 1 + 2 * 3 has its corner at row 1, column 2.
    const std::size_t q = 7;
    const std::vector<double> column(out.patchMatrix.begin() + 8 * q, out.patchMatrix.begin() + 8 * q + 8);
    EXPECT_EQ(column, (std::vector<double>{21, 31, 22, 32, 121, 131, 122, 132}));
    EXPECT_EQ(std::vector<double>(out.guidePatches.begin() + 4 * q, out.guidePatches.begin() + 4 * q + 4),
              (std::vector<double>{21, 31, 22, 32}));
    // Where estimate and noisy data agree the level is noiseScale * sigma.
    for (double level : out.patchSigma) EXPECT_EQ(level, 0.5 * 0.1);
}

TEST(ngmeetExtractPatches, NoiseLevelFollowsTheDistanceToTheNoisyData)
{
    std::vector<float> estimate(3 * 3 * 2, 0.25f);
    std::vector<float> noisy = estimate;
    noisy[0] += 0.4f; // voxel (0, 0, 0): in patch 0 only
    const std::vector<float> guide(9, 0.25f);
    const Extracted<float> out = extract(estimate, noisy, guide, {3, 3, 2}, 2, 0.5f, 0.1f);
    const double meanSquare = static_cast<double>((noisy[0] - estimate[0]) * (noisy[0] - estimate[0]) / 8.0f);
    const double sigma = static_cast<double>(0.1f);
    EXPECT_FLOAT_EQ(out.patchSigma[0], 0.5f * static_cast<float>(std::sqrt(std::fabs(sigma * sigma - meanSquare))));
    EXPECT_FLOAT_EQ(out.patchSigma[3], 0.5f * 0.1f);
}

TEST(ngmeetExtractPatches, SinglePixelPatchesAreSpectra)
{
    const std::vector<double> cube = labelledCube();
    std::vector<double> guide(20);
    for (std::size_t i = 0; i < 20; ++i) guide[i] = 0.5 * static_cast<double>(i);
    const Extracted<double> out = extract(cube, cube, guide, {4, 5, 2}, 1, 1.0, 0.0);
    EXPECT_EQ(out.guidePatches, guide);
    for (std::size_t q = 0; q < 20; ++q) {
        EXPECT_EQ(out.patchMatrix[2 * q], cube[q]);
        EXPECT_EQ(out.patchMatrix[2 * q + 1], cube[q + 20]);
    }
}

TEST(ngmeetAggregation, AveragesMembershipsAndKeepsUncoveredVoxels)
{
    // 3 x 3 x 1 cube, 2 x 2 patches (0: corner (0,0), 1: (1,0), 2: (0,1), 3: (1,1)).
    // Patch 0 was in two groups, patch 3 in one, patches 1 and 2 in none.
    // The sums of patches 1 and 2 were never written: they are not read.
    const double unwritten = std::nan("");
    std::vector<double> patchSum(16, unwritten);
    const std::vector<int> patchHits{2, 0, 0, 1};
    for (std::size_t d = 0; d < 4; ++d) {
        patchSum[d] = 2.0 * static_cast<double>(d + 1); // estimates 1, 2, 3, 4 twice
        patchSum[12 + d] = 10.0;                        // estimate 10 once
    }
    std::vector<double> estimate{-1, -2, -3, -4, -5, -6, -7, -8, -9};
    aggregationPhase(patchSum.data(), patchHits.data(), {3, 3, 1}, 2, estimate.data());
    // Patch entry d = a * 2 + b lands on voxel (a, b) of patch 0.
    EXPECT_EQ(estimate[0], 1.0);                // (0, 0): patch 0, a = b = 0
    EXPECT_EQ(estimate[3], 2.0);                // (0, 1): patch 0, b = 1
    EXPECT_EQ(estimate[1], 3.0);                // (1, 0): patch 0, a = 1
    EXPECT_EQ(estimate[4], (8.0 + 10.0) / 3.0); // (1, 1): patch 0 twice and patch 3 once
    EXPECT_EQ(estimate[5], 10.0);               // (2, 1): patch 3 only
    EXPECT_EQ(estimate[8], 10.0);               // (2, 2)
    EXPECT_EQ(estimate[2], -3.0);               // (2, 0): no group covers it
    EXPECT_EQ(estimate[6], -7.0);               // (0, 2)
}

} // namespace
} // namespace kap::ngmeet
