#include "ngmeet_driver.h"

#include "aligned_buffer.h"
#include "linalg.h"
#include "ngmeet_block_match.h"
#include "ngmeet_grid.h"
#include "ngmeet_group_estimation.h"
#include "ngmeet_patches.h"
#include "ngmeet_svd.h"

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

// The spectral decomposition of the current estimate, its workspaces sized
// once per run from bands x pixelCount.
template <class T>
class SpectralBasis {
public:
    SpectralBasis(std::size_t bands, std::size_t pixels) : bands_(bands), pixels_(pixels), unfolded_(bands * pixels)
    {
        svd_.reserve(bands, pixels);
    }

    // Y(b, q) = cube(q, b): bands x pixels, leading dimension bands.
    void unfold(const T* cube)
    {
        T* y = unfolded_.data();
        for (std::size_t q = 0; q < pixels_; ++q)
            for (std::size_t b = 0; b < bands_; ++b) y[b + q * bands_] = cube[q + b * pixels_];
    }

    // Decomposes the estimate, leaves Y unfolded again for the projection
    // (the decomposition destroys it) and returns the first k columns of U.
    std::vector<T> decompose(const T* estimate, int k)
    {
        unfold(estimate);
        svd_.decompose(unfolded_.data(), bands_, pixels_);
        unfold(estimate);
        return std::vector<T>(svd_.u.data(), svd_.u.data() + bands_ * static_cast<std::size_t>(k));
    }

    const T* unfolded() const { return unfolded_.data(); }

private:
    std::size_t bands_;
    std::size_t pixels_;
    AlignedBuffer<T> unfolded_;
    SvdWorkspace<T> svd_;
};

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
void ngMeetDenoise(const T* noisy, const DenoiseParams<T>& params, CubeShape shape, T* output, DriverTrace* trace)
{
    if (params.iterationCount <= 0) return;
    const PatchGrid grid(shape.rows, shape.columns, params.patchSize);
    const SearchWindows windows = buildSearchWindows(grid, params.searchRadius, params.gridStep);
    const std::size_t keyCount = windows.keyCount();
    std::vector<int> groupTable(static_cast<std::size_t>(std::max(params.groupSize, 0)) * keyCount, 0);

    const std::size_t pixels = grid.pixelCount();
    const std::size_t bands = static_cast<std::size_t>(shape.bands);
    SpectralBasis<T> spectral(bands, pixels);
    std::vector<T> guideImage(pixels);
    const std::size_t p = static_cast<std::size_t>(params.patchSize);
    const auto ldPixels = linalg::checkedInt(pixels, "pixel count");
    const auto ldBands = linalg::checkedInt(bands, "band count");

    int k = params.subspaceDim;
    int g = params.groupSize;
    for (int i = 0; i < params.iterationCount; ++i) {
        k += 2 * i;
        const IterationSizes size{pixels, bands, static_cast<std::size_t>(k), p * p * static_cast<std::size_t>(k),
                                  grid.patchCount()};
        const auto kk = static_cast<linalg::blas_int>(k);

        std::vector<T> basis;
        std::vector<T> projectedEstimate(size.pixels * size.k);
        std::vector<T> projectedNoisy(size.pixels * size.k);
        {
            PhaseTimer timer(field(trace, &DriverTrace::spectralSeconds));
            basis = spectral.decompose(output, k);
            linalg::gemm('T', 'N', ldPixels, kk, ldBands, T(1), spectral.unfolded(), ldBands, basis.data(), ldBands,
                         T(0), projectedEstimate.data(), ldPixels);
            linalg::gemm('N', 'N', ldPixels, kk, ldBands, T(1), noisy, ldPixels, basis.data(), ldBands, T(0),
                         projectedNoisy.data(), ldPixels);
            const T kReal = static_cast<T>(k);
            for (std::size_t q = 0; q < size.pixels; ++q) {
                T sum = 0;
                for (std::size_t j = 0; j < size.k; ++j) sum += projectedEstimate[q + j * size.pixels];
                guideImage[q] = sum / kReal;
            }
        }

        std::vector<T> patchSum(size.patchLength * size.patchCount, T(0));
        std::vector<int> patchHits(size.patchLength * size.patchCount, 0);
        {
            std::vector<T> patchMatrix(size.patchLength * size.patchCount, T(0));
            std::vector<T> guidePatches(p * p * size.patchCount, T(0));
            std::vector<T> patchSigma(size.patchCount, T(0));
            {
                PhaseTimer timer(field(trace, &DriverTrace::extractionSeconds));
                extractPatches(projectedEstimate.data(), projectedNoisy.data(), guideImage.data(),
                               ProjectedShape{shape.rows, shape.columns, k}, params.patchSize, params.noiseScale,
                               params.sigma, patchMatrix.data(), guidePatches.data(), patchSigma.data());
                std::vector<T>().swap(projectedNoisy);
            }

            const bool matched = i % 2 == 0;
            if (matched) {
                g -= 10;
                if (keyCount > 0) {
                    PhaseTimer timer(field(trace, &DriverTrace::matchingSeconds));
                    blockMatchPhase(guidePatches.data(), windows, g, params.patchSize * params.patchSize,
                                    groupTable.data());
                }
                if (i == 0) {
                    const T level = std::sqrt(static_cast<T>(k) / static_cast<T>(shape.bands)) * params.sigma;
                    std::fill(patchSigma.begin(), patchSigma.end(), level);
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
                in.groupStride = g;
                groupEstimationPhase(in, keyCount, patchSum.data(), patchHits.data());
            }
        }

        if (k > 0) {
            PhaseTimer timer(field(trace, &DriverTrace::aggregationSeconds));
            aggregationPhase(patchSum.data(), patchHits.data(), ProjectedShape{shape.rows, shape.columns, k},
                             params.patchSize, projectedEstimate.data());
        }
        std::vector<T>().swap(patchSum);
        std::vector<int>().swap(patchHits);

        {
            PhaseTimer timer(field(trace, &DriverTrace::spectralSeconds));
            // The estimate is no longer needed once projected, so the
            // back-projection goes straight into it and is blended in place.
            linalg::gemm('N', 'T', ldPixels, ldBands, kk, T(1), projectedEstimate.data(), ldPixels, basis.data(),
                         ldBands, T(0), output, ldPixels);
            if (i < params.iterationCount - 1) {
                const std::size_t voxels = size.pixels * size.bands;
                const T keep = static_cast<T>(0.9);
                const T restore = static_cast<T>(0.1);
                for (std::size_t v = 0; v < voxels; ++v) output[v] = output[v] * keep + noisy[v] * restore;
            }
        }
    }
}

void ngMeetDenoiseSingle(const float* noisy, const DenoiseParams<float>& params, CubeShape shape, float* output)
{
    ngMeetDenoise(noisy, params, shape, output);
}

void ngMeetDenoiseDouble(const double* noisy, const DenoiseParams<double>& params, CubeShape shape,
                         double* output)
{
    ngMeetDenoise(noisy, params, shape, output);
}

template void ngMeetDenoise<float>(const float*, const DenoiseParams<float>&, CubeShape, float*, DriverTrace*);
template void ngMeetDenoise<double>(const double*, const DenoiseParams<double>&, CubeShape, double*, DriverTrace*);

} // namespace kap::ngmeet
