// The entry hands the host's arrays to the engine unchanged: the plug-in's
// outputs equal a direct run of the engine on the same values.
#include "host_arrays.h"
#include "kaphost.h"
#include "superpixel_engine.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Runs the same random guide and cube through segmentSuperpixels and through the slic_segment
// plug-in, in single and in double precision, and requires equal labels and counts. The direct
// call supplies the expected values, so the test covers the passing of arguments and outputs
// rather than the segmentation itself.
template <class T>
class slicEntry : public ::testing::Test {
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(slicEntry, Precisions);

} // namespace

TYPED_TEST(slicEntry, OutputsEqualTheEngineRunOnTheSameArrays)
{
    using T = TypeParam;
    // Rows and columns differ, so an exchange of the two shows in the output dimensions.
    const kap::superpixels::ImageShape shape{13, 29, 4};
    const std::uint64_t n = shape.rows * shape.cols;
    std::mt19937 random(21);
    std::uniform_real_distribution<double> uniform(0.2, 1.0);
    std::vector<T> cube(n * shape.bands);
    for (T& v : cube) v = static_cast<T>(uniform(random));
    std::vector<T> guide(n);
    for (T& v : guide) v = static_cast<T>(uniform(random));

    std::vector<double> expectedLabels(n, -1.0);
    double expectedCount = -1.0;
    kap::superpixels::segmentSuperpixels(guide.data(), kap::superpixels::SegmentationParams{9, 4}, shape, cube.data(),
                                         expectedLabels.data(), &expectedCount);

    kaphost::Plugin plugin("slic_segment");
    const auto guideArray = kaphost::makeArray<T>({shape.rows, shape.cols}, guide);
    const auto cubeArray = kaphost::makeArray<T>({shape.rows, shape.cols, shape.bands}, cube);
    const auto k = kaphost::makeScalar(9.0);
    const auto iterations = kaphost::makeScalar(4.0);
    // The inputs go in as guide, number of superpixels, iterations and cube; the 2 asks for both
    // outputs, the labels and the count.
    const auto outs = plugin.call({guideArray.get(), k.get(), iterations.get(), cubeArray.get()}, 2);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(kaphost::dimensions(outs[0].get()), (std::vector<std::uint64_t>{shape.rows, shape.cols}));
    EXPECT_EQ(kaphost::values<double>(outs[0].get()), expectedLabels);
    EXPECT_EQ(kaphost::values<double>(outs[1].get()), std::vector<double>{expectedCount});
    // Equality alone would also hold if both runs returned a single region for the whole image.
    EXPECT_GT(expectedCount, 1.0);
}
