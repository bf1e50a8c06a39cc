#include "ngmeet_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kap::ngmeet {
namespace {

struct Scene {
    CubeShape shape{12, 11, 30};
    std::vector<double> noisy;

    Scene()
    {
        std::mt19937 random(23);
        std::normal_distribution<double> normal(0.0, 0.1);
        noisy.resize(static_cast<std::size_t>(shape.rows * shape.columns * shape.bands));
        for (std::size_t v = 0; v < noisy.size(); ++v)
            noisy[v] = 0.5 + 0.3 * std::sin(0.05 * static_cast<double>(v)) + normal(random);
    }
};

DenoiseParams<double> params(int iterations)
{
    DenoiseParams<double> p;
    p.patchSize = 2;
    p.searchRadius = 3;
    p.gridStep = 2;
    p.iterationCount = iterations;
    p.subspaceDim = 2;
    p.groupSize = 40;
    p.sigma = 0.1;
    p.wnnmConstant = 5 * std::sqrt(2.0);
    p.noiseScale = 0.56;
    return p;
}

bool operator==(const IterationRecord& a, const IterationRecord& b)
{
    return a.subspaceDim == b.subspaceDim && a.groupSize == b.groupSize && a.matched == b.matched;
}

TEST(ngmeetDriver, SubspaceGrowsByTwiceTheIterationAndGroupsShrinkEveryOtherIteration)
{
    const Scene scene;
    struct Case {
        int iterations;
        std::vector<IterationRecord> expected;
    };
    const Case cases[] = {
        {1, {{2, 30, true}}},
        {3, {{2, 30, true}, {4, 30, false}, {8, 20, true}}},
        {5, {{2, 40 - 10, true}, {4, 30, false}, {8, 20, true}, {14, 20, false}, {22, 10, true}}},
    };
    for (const Case& c : cases) {
        std::vector<double> output = scene.noisy;
        DriverTrace trace;
        ngMeetDenoise(scene.noisy.data(), params(c.iterations), scene.shape, output.data(), &trace);
        ASSERT_EQ(trace.iterations.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_TRUE(trace.iterations[i] == c.expected[i])
                << c.iterations << " iterations, iteration " << i << ": k " << trace.iterations[i].subspaceDim << ", g "
                << trace.iterations[i].groupSize;
        EXPECT_NE(output, scene.noisy);
    }
}

TEST(ngmeetDriver, NoIterationLeavesTheCopyOfTheInput)
{
    const Scene scene;
    for (int iterations : {0, -1}) {
        std::vector<double> output = scene.noisy;
        DriverTrace trace;
        ngMeetDenoise(scene.noisy.data(), params(iterations), scene.shape, output.data(), &trace);
        EXPECT_EQ(output, scene.noisy);
        EXPECT_TRUE(trace.iterations.empty());
    }
}

} // namespace
} // namespace kap::ngmeet
