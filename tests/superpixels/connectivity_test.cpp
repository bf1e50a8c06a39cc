// Connectivity clean-up on hand-made assignment labels.
#include "scene.h"

#include <gtest/gtest.h>

#include <string>

using namespace slic_test;

namespace {

// Tests the connectivity clean-up on its own. Each table entry pairs an assignment picture with
// the label map and region count it must turn into. The test rewrites the picture in column-major
// order, stores it as the engine's labels, calls enforceConnectivity without placing seeds or
// iterating, and reads the result from the buffers that Scene owns.
struct CleanupCase {
    const char* name;
    std::uint64_t rows;
    std::uint64_t cols;
    // With 4 x 4 pixels and one centre minSize is 16 / 4 = 4. The cases with 5 and 10 centres give
    // 16 / 20 and 15 / 40, both below 1, so even a single pixel keeps its own label there.
    std::uint64_t numCenters; // sets minSize = rows * cols / (4 * numCenters)
    // Row-major pictures, easier to read than memory order.
    std::vector<double> assigned;
    std::vector<double> expected;
    double expectedCount;
};

// Picture index r * cols + c becomes c * rows + r: in a 3 x 5 picture the pixel at row 1, column 0
// moves from index 5 to index 1.
std::vector<double> toMemoryOrder(const std::vector<double>& picture, std::uint64_t rows, std::uint64_t cols)
{
    std::vector<double> values(rows * cols);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < cols; ++c) values[c * rows + r] = picture[r * cols + c];
    return values;
}

const std::vector<CleanupCase>& cleanupCases()
{
    // In the 1 x 8 case minSize is 8 / 4 = 2, so the two 5s are folded. They have no earlier
    // neighbour and take 1, the 7s are numbered 1 as well and the 9s get 2, which makes the count
    // 2 and not 3.
    static const std::vector<CleanupCase> cases = {
        {"one assignment label: one region, never folded",
         3,
         4,
         1,
         {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         1},
        {"never assigned counts as one label", 2, 3, 1, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, 1},
        {"checkerboard: every region folded, the map is one label",
         4,
         4,
         1,
         {1, 2, 1, 2, 2, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 1},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         1},
        {"a region of exactly minSize = 4 is folded",
         4,
         4,
         1,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         1},
        {"a region of minSize + 1 stays",
         4,
         4,
         1,
         {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 2, 2},
         {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 2, 2},
         2},
        {"diagonal contact does not connect",
         4,
         4,
         5,
         {2, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {1, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
         3},
        {"one piece per connected part of a centre's pixels",
         3,
         5,
         10,
         {4, 4, 9, 4, 4, 4, 4, 9, 4, 4, 9, 9, 9, 9, 9},
         {1, 1, 2, 3, 3, 1, 1, 2, 3, 3, 2, 2, 2, 2, 2},
         3},
        {"a folded first region takes 1, and so does the next region",
         1,
         8,
         1,
         {5, 5, 7, 7, 7, 9, 9, 9},
         {1, 1, 1, 1, 1, 2, 2, 2},
         2},
        {"in the first column the upper neighbour gives the label",
         4,
         4,
         1,
         {1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 2, 1, 3, 3},
         {1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2},
         2},
        {"elsewhere the left neighbour gives it, whatever its assignment",
         4,
         6,
         1,
         {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 9},
         {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1},
         2},
    };
    return cases;
}

} // namespace

TEST(slicConnectivity, SplitsNumbersAndFoldsRegionsInScanOrder)
{
    for (const CleanupCase& tc : cleanupCases()) {
        SCOPED_TRACE(tc.name);
        // toMemoryOrder indexes a picture by rows and cols without checking its length, so a
        // mistyped table entry has to stop here.
        ASSERT_EQ(tc.assigned.size(), tc.rows * tc.cols);
        ASSERT_EQ(tc.expected.size(), tc.rows * tc.cols);
        Scene<double> scene(tc.rows, tc.cols, 1);
        auto engine = scene.engine(tc.numCenters);
        // placeSeeds is not called, so the number of centres, the divisor in minSize, is set by
        // hand.
        engine.centers.resize(tc.numCenters);
        engine.labels = toMemoryOrder(tc.assigned, tc.rows, tc.cols);
        engine.enforceConnectivity();
        EXPECT_EQ(scene.labelMap, toMemoryOrder(tc.expected, tc.rows, tc.cols));
        EXPECT_EQ(scene.count, tc.expectedCount);
    }
}
