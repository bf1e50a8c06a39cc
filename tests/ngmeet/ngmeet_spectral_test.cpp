// The spectral steps in blocks of pixels against the one-call route.
#include "ngmeet_driver.h"
#include "ngmeet_spectral.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kap::ngmeet {
namespace {

// A pixels x bands cube of rank `rank` (all bands when rank = 0) plus
// `noise`, with a spread of singular values like a real scene's.
template <class T>
std::vector<T> lowRankCube(std::size_t pixels, std::size_t bands, std::size_t rank, double noise, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    const std::size_t r = rank == 0 ? bands : rank;
    std::vector<double> maps(pixels * r), spectra(r * bands);
    for (double& v : maps) v = normal(random);
    // Component j is scaled by 1 / (1 + 3 j), that is 1, 1/4, 1/7 and so on. The falling strengths
    // keep the leading directions apart, so that two routes can be compared vector by vector.
    for (std::size_t j = 0; j < r; ++j)
        for (std::size_t b = 0; b < bands; ++b) spectra[j + b * r] = normal(random) / static_cast<double>(1 + 3 * j);
    std::vector<T> cube(pixels * bands);
    // Pixels run fastest: band b of pixel q is at q + b * pixels. The noise is drawn in this same
    // order, so a seed fixes the whole cube.
    for (std::size_t b = 0; b < bands; ++b)
        for (std::size_t q = 0; q < pixels; ++q) {
            double sum = 0.5;
            for (std::size_t j = 0; j < r; ++j) sum += maps[q + j * pixels] * spectra[j + b * r];
            cube[q + b * pixels] = static_cast<T>(sum + noise * normal(random));
        }
    return cube;
}

// Root of the summed squared differences over the root of the summed squares of want, added up in
// double for float input too. For got {3, 4} and want {3, 5} it is sqrt(1 / 34), about 0.17. got
// must be at least as long as want, and want must not be all zero, or the quotient is no number
// and the comparisons fail.
template <class T>
double relativeDifference(const std::vector<T>& got, const std::vector<T>& want)
{
    double diff = 0, norm = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        diff += (static_cast<double>(got[i]) - want[i]) * (static_cast<double>(got[i]) - want[i]);
        norm += static_cast<double>(want[i]) * want[i];
    }
    return std::sqrt(diff / norm);
}

// Everything the spectral steps hand on, by one route.
template <class T>
struct SpectralResult {
    // The route actually taken, which can differ from the one asked for when the cube is too small
    // for blocks.
    bool blocked = false;
    std::vector<T> basis, projectedEstimate, projectedNoisy, guide, output;
};

// Runs the steps in the order they depend on: decompose finds the basis, project maps both cubes
// onto it, and backProject returns to full bands. The projected estimate goes back without
// denoising, so differences between two results come from the spectral steps alone.
template <class T>
SpectralResult<T> runSpectral(const std::vector<T>& estimate, const std::vector<T>& noisy, std::size_t pixels,
                              std::size_t bands, int k, SpectralOptions options)
{
    SpectralSteps<T> steps(pixels, bands, options);
    SpectralResult<T> r;
    r.blocked = steps.blocked();
    steps.decompose(estimate.data(), k);
    // The basis has k vectors of bands entries each. It is copied out because steps, which
    // provides the pointer, ends with this function.
    r.basis.assign(steps.basis(), steps.basis() + bands * static_cast<std::size_t>(k));
    r.projectedEstimate.resize(pixels * static_cast<std::size_t>(k));
    r.projectedNoisy.resize(r.projectedEstimate.size());
    r.guide.resize(pixels);
    steps.project(estimate.data(), noisy.data(), r.projectedEstimate.data(), r.projectedNoisy.data(), r.guide.data());
    r.output.resize(pixels * bands);
    steps.backProject(r.projectedEstimate.data(), noisy.data(), true, r.output.data());
    return r;
}

struct SpectralCase {
    const char* name;
    std::size_t pixels;
    std::size_t bands;
    std::size_t rank; // 0: full
    int k;
    // Zero stands for the default block size.
    std::size_t blockPixels;
    bool blocked; // whether the cube is large enough for blocks
};

// The sizes sit at the edges of the splitting: 1499 pixels give 23 blocks of 64 with 27 left over,
// and 400 pixels give exactly 10 blocks of 40. In the last two cases blocks must be declined: 24
// pixels would hold three blocks of 8 but are fewer than the 40 bands, and 90 pixels do not fill
// one block of 100.
const SpectralCase kSpectralCases[] = {
    {"wide, odd block count with a remainder", 1499, 30, 0, 6, 64, true},
    {"one block", 300, 20, 0, 5, 300, true},
    {"blocks as tall as the bands", 400, 40, 0, 8, 40, true},
    {"rank-deficient", 900, 30, 3, 3, 100, true},
    {"rank one", 500, 12, 1, 1, 64, true},
    {"default blocks", 5000, 31, 0, 6, 0, true},
    {"tall: fewer pixels than bands", 24, 40, 0, 4, 8, false},
    {"fewer pixels than one block", 90, 10, 0, 3, 100, false},
};

template <class T>
void expectRoutesAgree(double tolerance)
{
    for (const SpectralCase& c : kSpectralCases) {
        SCOPED_TRACE(c.name);
        // The cases with a reduced rank get no noise, since noise would fill up the missing
        // directions.
        const std::vector<T> estimate = lowRankCube<T>(c.pixels, c.bands, c.rank, c.rank ? 0.0 : 0.05, 5);
        // Another seed makes this cube unrelated to the estimate, so mixing up the two inputs in a
        // step would show.
        const std::vector<T> noisy = lowRankCube<T>(c.pixels, c.bands, 0, 0.1, 6);
        const SpectralResult<T> one =
            runSpectral(estimate, noisy, c.pixels, c.bands, c.k, {SpectralMethod::oneCall, c.blockPixels});
        const SpectralResult<T> blocks =
            runSpectral(estimate, noisy, c.pixels, c.bands, c.k, {SpectralMethod::blocks, c.blockPixels});
        EXPECT_FALSE(one.blocked);
        EXPECT_EQ(blocks.blocked, c.blocked);
        // Entries are compared directly, so the routes must also agree on the sign of each basis
        // vector: with k = 1, a flipped vector would give a difference of 2.
        EXPECT_LT(relativeDifference(blocks.basis, one.basis), tolerance);
        EXPECT_LT(relativeDifference(blocks.projectedEstimate, one.projectedEstimate), tolerance);
        EXPECT_LT(relativeDifference(blocks.projectedNoisy, one.projectedNoisy), tolerance);
        EXPECT_LT(relativeDifference(blocks.guide, one.guide), tolerance);
        EXPECT_LT(relativeDifference(blocks.output, one.output), tolerance);
    }
}

// The blocks change the order of operations, so the routes agree up to rounding only. The bounds
// leave room above the machine epsilon, about 2.2e-16 in double and 1.2e-7 in single.
TEST(ngmeetSpectral, BlocksAgreeWithTheOneCallRouteInDouble) { expectRoutesAgree<double>(1e-12); }
TEST(ngmeetSpectral, BlocksAgreeWithTheOneCallRouteInSingle) { expectRoutesAgree<float>(2e-5); }

// A denoising run small enough for a test, with blocks small enough for
// its spectral steps to run in 13 of them.
template <class T>
struct DriverScene {
    CubeShape shape{36, 37, 24};
    // The size must match shape: 36 * 37 = 1332 pixels of 24 bands. Blocks of 100 pixels fit 13
    // times, with 32 pixels left over.
    std::vector<T> noisy = lowRankCube<T>(36 * 37, 24, 4, 0.08, 9);
    DenoiseParams<T> params;
    static constexpr std::size_t kBlockPixels = 100;

    DriverScene()
    {
        params.patchSize = 3;
        params.searchRadius = 5;
        params.gridStep = 3;
        params.iterationCount = 3;
        params.subspaceDim = 3;
        params.groupSize = 30;
        // The same level as the noise mixed into the cube above.
        params.sigma = static_cast<T>(0.08);
        params.wnnmConstant = static_cast<T>(5 * std::sqrt(2.0));
        params.noiseScale = static_cast<T>(0.56);
    }

    std::vector<T> denoise(SpectralMethod method) const
    {
        std::vector<T> output = noisy;
        ngMeetDenoise(noisy.data(), params, shape, output.data(), nullptr, {method, kBlockPixels});
        return output;
    }
};

template <class T>
void expectDenoisedCubesAgree(double tolerance)
{
    const DriverScene<T> scene;
    const std::vector<T> reference = scene.denoise(SpectralMethod::oneCall);
    const std::vector<T> blocks = scene.denoise(SpectralMethod::blocks);
    EXPECT_LT(relativeDifference(blocks, reference), tolerance);
    // Two runs that both handed back their input would agree perfectly, so the result must also
    // differ from the noisy cube.
    EXPECT_GT(relativeDifference(scene.noisy, reference), 1e-3) << "the run changed nothing";
}

// Looser bounds than for the single steps, since rounding differences can build up over the three
// iterations.
TEST(ngmeetSpectral, DenoisedCubeAgreesWithTheOneCallRouteInDouble) { expectDenoisedCubesAgree<double>(1e-10); }
TEST(ngmeetSpectral, DenoisedCubeAgreesWithTheOneCallRouteInSingle) { expectDenoisedCubesAgree<float>(1e-4); }

// The one-thread run comes first and becomes the reference. The later runs must match it byte for
// byte, so neither the split of the work nor the order in which blocks finish may reach the
// result.
template <class T>
void expectSameBitsOnAnyThreadCount()
{
    const DriverScene<T> scene;
    std::vector<T> first;
    // At least four workers, even on a machine with fewer cores.
    const std::size_t many = std::max<std::size_t>(4, static_cast<std::size_t>(tbb::info::default_concurrency()));
    for (const std::size_t threads : {std::size_t(1), std::size_t(2), many}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        const std::vector<T> output = scene.denoise(SpectralMethod::blocks);
        if (first.empty())
            first = output;
        else
            EXPECT_EQ(std::memcmp(output.data(), first.data(), first.size() * sizeof(T)), 0) << threads << " threads";
    }
}

TEST(ngmeetSpectral, BlockedRunGivesTheSameBitsOnOneTwoAndManyThreads)
{
    expectSameBitsOnAnyThreadCount<double>();
    expectSameBitsOnAnyThreadCount<float>();
}

} // namespace
} // namespace kap::ngmeet
