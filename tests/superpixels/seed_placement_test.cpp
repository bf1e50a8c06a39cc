// Seed grid and gradient perturbation.
#include "scene.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace slic_test;

namespace {

// Checks where the engine's centres start and where they move before any iteration. Each test
// fills a Scene, builds an engine on its buffers, calls placeSeeds to lay out the grid and, where
// movement matters, perturbSeeds, which works on the centres already placed. The results are read
// straight from the engine's centers, centerSpectra and gridStep, for float and double alike.
template <class T>
class slicSeeds : public ::testing::Test {
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(slicSeeds, Precisions);

// The sequence first, first + step, and so on: arithmetic(9, 20, 5) is 9, 29, 49, 69, 89.
std::vector<std::uint64_t> arithmetic(std::uint64_t first, std::uint64_t step, std::uint64_t count)
{
    std::vector<std::uint64_t> values;
    for (std::uint64_t i = 0; i < count; ++i) values.push_back(first + i * step);
    return values;
}

// One image size and requested K with the grid it must give. The grid need not hold exactly K
// seeds: K = 7 on 100 x 100 gives 3 x 3 = 9, and K = 1000 on 10 x 10 gives 100, one per pixel.
struct GridCase {
    std::uint64_t rows;
    std::uint64_t cols;
    std::uint64_t k;
    std::uint64_t seedRows;
    std::uint64_t seedCols;
    // In the listed cases this is the larger of rows / seedRows and cols / seedCols, rounded up:
    // 100 / 3 gives 34, and 4 x 60 with 2 x 24 seeds gives 3, from 60 / 24 = 2.5.
    std::uint64_t step;
    // The listed positions step by the exact spacing and are rounded one by one, so they do not
    // drift by whole grid steps. From 16 with spacing 100 / 3 come 49.33 and 82.67, hence 49 and
    // 83; from 0 with spacing 2.5 come 0, 3, 5, 8, with halves rounded up.
    std::vector<std::uint64_t> rowPositions;
    // The leading seed columns (all of them where the list is complete).
    std::vector<std::uint64_t> colPositions;
};

const std::vector<GridCase>& gridCases()
{
    static const std::vector<GridCase> cases = {
        {100, 200, 50, 5, 10, 20, arithmetic(9, 20, 5), arithmetic(9, 20, 10)},
        {10, 1000, 50, 1, 50, 20, {4}, arithmetic(9, 20, 50)},
        {1000, 10, 50, 50, 1, 20, arithmetic(9, 20, 50), {4}},
        {100, 100, 7, 3, 3, 34, {16, 49, 83}, {16, 49, 83}},
        {480, 640, 200, 12, 16, 40, arithmetic(19, 40, 12), arithmetic(19, 40, 16)},
        {10, 10, 1000, 10, 10, 1, arithmetic(0, 1, 10), arithmetic(0, 1, 10)},
        {4, 60, 40, 2, 24, 3, {0, 2}, {0, 3, 5, 8, 10, 13}},
        {3, 3, 1, 1, 1, 3, {1}, {1}},
        // Wide and tall images: one row or one column of min(size, K) seeds.
        {2, 30, 10, 1, 10, 3, {0}, arithmetic(1, 3, 10)},
        {60, 2, 20, 20, 1, 3, arithmetic(1, 3, 20), {0}},
    };
    return cases;
}

} // namespace

TYPED_TEST(slicSeeds, GridShapeStepAndPositionsFollowTheAspectRatio)
{
    using T = TypeParam;
    for (const GridCase& g : gridCases()) {
        SCOPED_TRACE(std::to_string(g.rows) + " x " + std::to_string(g.cols) + ", K = " + std::to_string(g.k));
        Scene<T> scene(g.rows, g.cols, 1);
        auto engine = scene.engine(g.k);
        engine.placeSeeds();
        ASSERT_EQ(engine.centers.size(), g.seedRows * g.seedCols);
        ASSERT_EQ(engine.centerSpectra.size(), engine.centers.size());
        EXPECT_EQ(engine.gridStep, g.step);
        // The row list must be complete, since the loop below indexes it with every i below
        // seedRows.
        ASSERT_EQ(g.rowPositions.size(), g.seedRows);
        // Centres are numbered down the seed columns.
        for (std::size_t k = 0; k < engine.centers.size(); ++k) {
            // With 5 seed rows, centre 7 has i = 2 and j = 1, which on the 100 x 200 image is row
            // 49, column 29.
            const std::size_t i = k % g.seedRows;
            const std::size_t j = k / g.seedRows;
            EXPECT_EQ(engine.centers[k].row, static_cast<T>(g.rowPositions[i])) << "centre " << k;
            // The 4 x 60 case lists only 6 of its 24 seed columns; centres further right have just
            // their row checked.
            if (j < g.colPositions.size()) {
                EXPECT_EQ(engine.centers[k].col, static_cast<T>(g.colPositions[j])) << "centre " << k;
            }
            EXPECT_EQ(engine.centers[k].count, 0u);
        }
    }
}

TYPED_TEST(slicSeeds, EachCentreTakesTheSpectrumOfItsPixel)
{
    using T = TypeParam;
    Scene<T> scene(20, 30, 3);
    // Each cube value is its own index, so a spectrum identifies the pixel and band it came from.
    // The largest, 1799, is exact in float too.
    for (std::size_t i = 0; i < scene.cube.size(); ++i) scene.cube[i] = static_cast<T>(i);
    auto engine = scene.engine(6);
    engine.placeSeeds();
    // Without this an empty list of centres would pass the loop below.
    ASSERT_FALSE(engine.centers.empty());
    for (std::size_t k = 0; k < engine.centers.size(); ++k) {
        const auto r = static_cast<std::uint64_t>(engine.centers[k].row);
        const auto c = static_cast<std::uint64_t>(engine.centers[k].col);
        ASSERT_EQ(engine.centerSpectra[k].size(), 3u);
        for (std::uint64_t b = 0; b < 3; ++b) EXPECT_EQ(engine.centerSpectra[k][b], scene.at(r, c, b));
    }
}

TYPED_TEST(slicSeeds, CentresMoveToTheLeastGradientNeighbour)
{
    using T = TypeParam;
    // 100 x 100 with K = 7 puts centre 0 at (16, 16).
    struct Case {
        const char* name;
        double scale;
        double rowCentre;
        std::uint64_t row;
        std::uint64_t col;
    };
    // G = scale * (r - rowCentre)^2 has the gradient 16 scale^2 (r - rowCentre)^2,
    // equal along a row, so the earliest neighbour of the best row wins.
    const Case cases[] = {
        {"falling upwards", 1.0, 0.0, 15, 15},
        {"minimum on the centre's row: ties keep it", 1.0, 16.0, 16, 16},
        {"rising upwards", 1.0, 40.0, 17, 15},
        // Differences near 1e20: their squares overflow single precision but
        // not double, in which the gradient is formed in both instances.
        {"squares beyond single range", 6.25e17, 0.0, 15, 15},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scene<T> scene(100, 100, 2);
        for (std::uint64_t c = 0; c < 100; ++c)
            for (std::uint64_t r = 0; r < 100; ++r) {
                const double d = static_cast<double>(r) - tc.rowCentre;
                // For the last case the vertical differences at rows 15 to 17 are 4 * 6.25e17 * r,
                // from 3.75e19 to 4.25e19. Their squares exceed 1e39, so in single precision all
                // three rows would be infinite and could not be ranked.
                scene.guideAt(r, c) = static_cast<T>(tc.scale * d * d);
                // The two bands store the pixel's own row and column, so the checks on
                // centerSpectra show that a moved centre also takes over the spectrum of its new
                // pixel.
                scene.at(r, c, 0) = static_cast<T>(r);
                scene.at(r, c, 1) = static_cast<T>(c);
            }
        auto engine = scene.engine(7);
        engine.placeSeeds();
        ASSERT_EQ(engine.centers[0].row, T(16));
        // With the minimum at row 0, row 15 has the least gradient of rows 15 to 17 and its three
        // columns tie, so column 15 wins. With the minimum at row 16 the centre's own gradient is
        // already 0, and an equal neighbour must not displace it.
        engine.perturbSeeds();
        EXPECT_EQ(engine.centers[0].row, static_cast<T>(tc.row));
        EXPECT_EQ(engine.centers[0].col, static_cast<T>(tc.col));
        EXPECT_EQ(engine.centerSpectra[0][0], static_cast<T>(tc.row));
        EXPECT_EQ(engine.centerSpectra[0][1], static_cast<T>(tc.col));
    }
}

TYPED_TEST(slicSeeds, CentresOnTheBorderMeetOnTheirInteriorNeighbour)
{
    using T = TypeParam;
    Scene<T> scene(4, 60, 2);
    for (std::size_t i = 0; i < scene.cube.size(); ++i) scene.cube[i] = static_cast<T>(i + 1);
    // K = 40 gives 2 x 24 seeds with step 3, so centre 0 sits at (0, 0) and centre 1 at (2, 0),
    // both in the border column. The only interior neighbour of the first is (1, 1); the second
    // can reach (1, 1) and (2, 1), whose gradients tie at 0 on the constant guide, and the earlier
    // one wins.
    auto engine = scene.engine(40);
    engine.placeSeeds();
    ASSERT_EQ(engine.centers.size(), 48u);
    engine.perturbSeeds();
    for (std::size_t k : {0u, 1u}) {
        EXPECT_EQ(engine.centers[k].row, T(1)) << "centre " << k;
        EXPECT_EQ(engine.centers[k].col, T(1)) << "centre " << k;
        EXPECT_EQ(engine.centerSpectra[k][0], scene.at(1, 1, 0));
        EXPECT_EQ(engine.centerSpectra[k][1], scene.at(1, 1, 1));
    }
}

TYPED_TEST(slicSeeds, CentresStayOnTheGridWhereTheyCannotMove)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        std::uint64_t rows;
        std::uint64_t cols;
        std::uint64_t k;
    };
    const Case cases[] = {
        {"grid step below 3", 10, 10, 1000},
        {"3 x 3: every neighbour on the border", 3, 3, 1},
        {"one row: no interior pixel", 1, 300, 30},
        {"two rows", 2, 500, 50},
        {"two columns", 500, 2, 50},
        {"constant guide", 100, 100, 7},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scene<T> scene(tc.rows, tc.cols, 1);
        // The random guide makes neighbouring gradients differ, so staying put is due to the grid
        // or the border and not to ties. The test goes by the case name: renaming "constant guide"
        // would give that case a random guide as well.
        if (std::string(tc.name) != "constant guide")
            for (T& g : scene.guide) g = static_cast<T>(uniform(random));
        auto engine = scene.engine(tc.k);
        engine.placeSeeds();
        // A copy, taken before perturbSeeds changes the centres in place.
        const auto seeded = engine.centers;
        engine.perturbSeeds();
        ASSERT_EQ(engine.centers.size(), seeded.size());
        for (std::size_t k = 0; k < seeded.size(); ++k) {
            EXPECT_EQ(engine.centers[k].row, seeded[k].row) << "centre " << k;
            EXPECT_EQ(engine.centers[k].col, seeded[k].col) << "centre " << k;
        }
    }
}

TYPED_TEST(slicSeeds, NoCentreStartsOnOrMovesNextToAPixelWithoutData)
{
    using T = TypeParam;
    // 100 x 100 with K = 7: seeds at rows and columns 16, 49, 83. The guide
    // falls upwards, so centre 0 would move to (15, 15).
    struct Case {
        const char* name;
        std::uint64_t r;
        std::uint64_t c;
        std::size_t centres;
        T row0;
        T col0;
    };
    // Losing the seed at (49, 49) leaves 8 of the 9 centres, and centre 0 still moves to (15, 15).
    // In the second case the gradient at (15, 15) would read (14, 15), which has no data, so the
    // next pixel of the same row, (15, 16), is taken although its gradient is no smaller.
    const Case cases[] = {
        {"a seed position without data gives no centre", 49, 49, 8, T(15), T(15)},
        {"a pixel whose differences read one is passed over", 14, 15, 9, T(15), T(16)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scene<T> scene(100, 100, 1);
        for (std::uint64_t c = 0; c < 100; ++c)
            for (std::uint64_t r = 0; r < 100; ++r) scene.guideAt(r, c) = static_cast<T>(r * r);
        std::vector<std::uint8_t> valid(scene.numPixels(), 1);
        // The mask is column-major like the guide, with 0 for a pixel without data.
        valid[tc.c * 100 + tc.r] = 0;
        auto engine = scene.engine(7, 0, valid.data());
        engine.placeSeeds();
        engine.perturbSeeds();
        ASSERT_EQ(engine.centers.size(), tc.centres);
        EXPECT_EQ(engine.centers[0].row, tc.row0);
        EXPECT_EQ(engine.centers[0].col, tc.col0);
        for (const auto& centre : engine.centers)
            EXPECT_FALSE(centre.row == static_cast<T>(tc.r) && centre.col == static_cast<T>(tc.c));
    }
}
