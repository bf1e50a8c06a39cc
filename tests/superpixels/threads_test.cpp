// The label map and the count do not depend on how many threads run a call.
#include "scene.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <string>

using namespace slic_test;

namespace {

// Segments several scenes on one, two and seven threads and requires the same label map and count
// each time. The one-thread run is the reference for the others, and the comparison allows no
// tolerance, so a sum whose order of addition depended on the thread count could fail it.
template <class T>
class slicThreads : public ::testing::Test {
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(slicThreads, Precisions);

} // namespace

TYPED_TEST(slicThreads, LabelsAndCountAreTheSameOnOneTwoAndManyThreads)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        Values values;
        std::uint64_t rows;
        std::uint64_t cols;
        std::uint64_t k;
        // The default lets the cases without a compactness term leave this value out.
        double compactness = 0.0;
    };
    // Thousands of pixels, so that the stripes and the bands split several
    // ways; thin images make stripes cut across windows and columns.
    const Case cases[] = {
        {"positive", Values::Positive, 61, 47, 20},
        {"blocks", Values::Blocks, 61, 47, 9},
        {"zeros, negatives and NaN", Values::ZerosNegativesAndNaN, 61, 47, 20},
        {"three rows", Values::Positive, 3, 1500, 40},
        {"three columns", Values::Blocks, 1500, 3, 40},
        {"positive, compact", Values::Positive, 61, 47, 20, 0.05},
        {"three rows, compact", Values::Positive, 3, 1500, 40, 0.05},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scene<T> scene = randomScene<T>(tc.values, 5, tc.rows, tc.cols, 9);
        std::vector<double> firstLabels;
        double firstCount = -1.0;
        // One thread has to come first, because that pass stores the reference the later ones are
        // compared with.
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            // The scene is reused, so without the reset a pixel that a run failed to write would
            // still hold the previous run's label and compare equal.
            std::fill(scene.labelMap.begin(), scene.labelMap.end(), -1.0);
            // The arena caps how many threads can work on the parallel loops started inside
            // execute.
            tbb::task_arena arena(threads);
            arena.execute([&] {
                kap::superpixels::segmentSuperpixels(scene.guide.data(), SegmentationParams{tc.k, 6, tc.compactness}, scene.shape,
                                                     scene.cube.data(), scene.labelMap.data(), &scene.count);
            });
            if (threads == 1) {
                firstLabels = scene.labelMap;
                firstCount = scene.count;
                // Keeps the comparison from passing on a trivial map of one or two regions.
                EXPECT_GT(firstCount, 2.0);
                continue;
            }
            EXPECT_EQ(scene.labelMap, firstLabels);
            EXPECT_EQ(scene.count, firstCount);
        }
    }
}
