#include "ngmeet_driver.h"

#include "large_array.h"
#include "linalg.h"
#include "ngmeet_block_match.h"
#include "ngmeet_grid.h"
#include "ngmeet_group_estimation.h"
#include "ngmeet_patches.h"
#include "ngmeet_spectral.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kap::ngmeet {

namespace {

using Clock = std::chrono::steady_clock;

// Adds the time since construction to a trace field, if there is a trace.
class PhaseTimer {
public:
    explicit PhaseTimer(double* sink) : sink_(sink), start_(Clock::now()) {}
    ~PhaseTimer()
    {
        if (sink_ != nullptr) *sink_ += std::chrono::duration<double>(Clock::now() - start_).count();
    }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

private:
    double* sink_;
    Clock::time_point start_;
};

double* field(DriverTrace* trace, double DriverTrace::*member) { return trace ? &(trace->*member) : nullptr; }

// Sizes of one iteration.
struct IterationSizes {
    std::size_t pixels;
    std::size_t bands;
    std::size_t k;
    std::size_t patchLength;
    std::size_t patchCount;
};

} // namespace

template <class T>
void ngMeetDenoise(const T* noisy, const DenoiseParams<T>& params, CubeShape shape, T* output, DriverTrace* trace,
                   SpectralOptions spectralOptions, CallProgress& progress)
{
    if (params.iterationCount <= 0) return;
    const PatchGrid grid(shape.rows, shape.columns, params.patchSize);
    const SearchWindows windows = buildSearchWindows(grid, params.searchRadius, params.gridStep);
    const std::size_t keyCount = windows.keyCount();
    std::vector<int> groupTable(static_cast<std::size_t>(std::max(params.groupSize, 0)) * keyCount, 0);

    const std::size_t pixels = grid.pixelCount();
    const std::size_t bands = static_cast<std::size_t>(shape.bands);
    SpectralSteps<T> spectral(pixels, bands, spectralOptions);
    if (trace) trace->spectralInBlocks = spectral.blocked();
    std::vector<T> guideImage(pixels);
    const std::size_t p = static_cast<std::size_t>(params.patchSize);

    // Every per-iteration array is allocated here, once, for the last and
    // largest iteration; an iteration uses the leading part of each.
    const std::size_t largestK =
        static_cast<std::size_t>(params.subspaceDim + (params.iterationCount - 1) * params.iterationCount);
    const std::size_t largestLength = p * p * largestK;
    const std::size_t patchCount = grid.patchCount();
    LargeArray<T> projectedEstimate(pixels * largestK);
    LargeArray<T> projectedNoisy(pixels * largestK);
    LargeArray<T> patchMatrix(largestLength * patchCount);
    LargeArray<T> guidePatches(p * p * patchCount);
    LargeArray<T> patchSigma(patchCount);
    LargeArray<T> patchSum(largestLength * patchCount);
    LargeArray<int> patchHits(patchCount);
    GroupEstimationBuffers<T> estimationBuffers;

    progress.setTotal(static_cast<std::uint64_t>(params.iterationCount) * std::max<std::uint64_t>(keyCount, 1));
    int k = params.subspaceDim;
    int g = params.groupSize;
    for (int i = 0; i < params.iterationCount; ++i) {
        progress.checkpoint();
        k += 2 * i;
        const IterationSizes size{pixels, bands, static_cast<std::size_t>(k), p * p * static_cast<std::size_t>(k),
                                  patchCount};
        {
            PhaseTimer timer(field(trace, &DriverTrace::spectralSeconds));
            spectral.decompose(output, k);
            spectral.project(output, noisy, projectedEstimate.data(), projectedNoisy.data(), guideImage.data());
        }
        {
            // extractPatches writes every element of its outputs; the hit
            // counts start from zero, and the sums are written by each
            // patch's first group.
            PhaseTimer timer(field(trace, &DriverTrace::extractionSeconds));
            patchHits.clear(size.patchCount);
            PatchInputs<T> in;
            in.projectedEstimate = projectedEstimate.data();
            in.projectedNoisy = projectedNoisy.data();
            in.guideImage = guideImage.data();
            in.shape = ProjectedShape{shape.rows, shape.columns, k};
            in.patchSize = params.patchSize;
            in.noiseScale = params.noiseScale;
            in.sigma = params.sigma;
            PatchOutputs<T> out;
            out.patchMatrix = patchMatrix.data();
            out.guidePatches = guidePatches.data();
            out.patchSigma = patchSigma.data();
            extractPatches(in, out);
        }

        const bool matched = i % 2 == 0;
        if (matched) {
            g -= 10;
            if (keyCount > 0) {
                PhaseTimer timer(field(trace, &DriverTrace::matchingSeconds));
                blockMatchPhase(guidePatches.data(), windows, g, params.patchSize * params.patchSize, groupTable.data(),
                                progress);
            }
            if (i == 0) {
                const T level = std::sqrt(static_cast<T>(k) / static_cast<T>(shape.bands)) * params.sigma;
                std::fill(patchSigma.data(), patchSigma.data() + size.patchCount, level);
            }
        }
        if (trace) trace->iterations.push_back(IterationRecord{k, g, matched});
        if (keyCount > 0) {
            PhaseTimer timer(field(trace, &DriverTrace::estimationSeconds));
            GroupInputs<T> in;
            in.keyPatchIndex = windows.keyPatchIndex.data();
            in.groupTable = groupTable.data();
            in.patchSigma = patchSigma.data();
            in.patchMatrix = patchMatrix.data();
            in.groupSize = g;
            in.wnnmConstant = params.wnnmConstant;
            in.patchLength = static_cast<int>(size.patchLength);
            groupEstimationPhase(in, keyCount, patchSum.data(), patchHits.data(), kDefaultBatchElements, progress,
                                 &estimationBuffers);
        }

        if (k > 0) {
            PhaseTimer timer(field(trace, &DriverTrace::aggregationSeconds));
            aggregationPhase(patchSum.data(), patchHits.data(), ProjectedShape{shape.rows, shape.columns, k},
                             params.patchSize, projectedEstimate.data());
        }
        if (keyCount == 0) progress.advance(1);

        {
            PhaseTimer timer(field(trace, &DriverTrace::spectralSeconds));
            // The estimate is no longer needed once projected, so the
            // back-projection goes straight into it and is blended in place.
            spectral.backProject(projectedEstimate.data(), noisy, i < params.iterationCount - 1, output);
        }
    }
}

void ngMeetDenoiseSingle(const float* noisy, const DenoiseParams<float>& params, CubeShape shape, float* output,
                         CallProgress& progress)
{
    ngMeetDenoise(noisy, params, shape, output, nullptr, {}, progress);
}

void ngMeetDenoiseDouble(const double* noisy, const DenoiseParams<double>& params, CubeShape shape, double* output,
                         CallProgress& progress)
{
    ngMeetDenoise(noisy, params, shape, output, nullptr, {}, progress);
}

template void ngMeetDenoise<float>(const float*, const DenoiseParams<float>&, CubeShape, float*, DriverTrace*,
                                   SpectralOptions, CallProgress&);
template void ngMeetDenoise<double>(const double*, const DenoiseParams<double>&, CubeShape, double*, DriverTrace*,
                                    SpectralOptions, CallProgress&);

} // namespace kap::ngmeet
