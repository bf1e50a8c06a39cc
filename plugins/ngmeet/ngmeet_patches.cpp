#include "ngmeet_patches.h"

#include "large_array.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <cmath>

namespace kap::ngmeet {

namespace {

struct Strides {
    std::size_t rows;
    std::size_t pixelCount;
    std::size_t side;
    std::size_t patchRows;
    std::size_t patchCols;
    std::size_t bandLength; // p * p
    std::size_t patchLength;
};

Strides stridesOf(ProjectedShape shape, int patchSize)
{
    Strides s{};
    s.rows = static_cast<std::size_t>(shape.rows);
    s.pixelCount = s.rows * static_cast<std::size_t>(shape.columns);
    s.side = static_cast<std::size_t>(patchSize);
    s.patchRows = static_cast<std::size_t>(shape.rows - patchSize + 1);
    s.patchCols = static_cast<std::size_t>(shape.columns - patchSize + 1);
    s.bandLength = s.side * s.side;
    s.patchLength = s.bandLength * static_cast<std::size_t>(shape.subspaceDim);
    return s;
}

// Voxel columns per aggregation task.
constexpr std::size_t kAggregationColumns = 8;

// Adds band j of every estimated patch into the voxels of columns
// [first, last): for every a, then b, the patches whose column b lands there.
// A patch that no group reached adds nothing: its sums were never written,
// and adding its zero would leave every voxel sum as it is (a sum that
// starts at +0 never becomes -0).
template <class T>
void aggregateColumns(const T* patchSum, const int* patchHits, const Strides& s, std::size_t j, std::size_t first,
                      std::size_t last, T* cubeSum, int* cubeHits)
{
    for (std::size_t a = 0; a < s.side; ++a) {
        for (std::size_t b = 0; b < s.side; ++b) {
            const std::size_t d = j * s.bandLength + a * s.side + b;
            const std::size_t pcBegin = first > b ? first - b : 0;
            const std::size_t pcEnd = std::min(s.patchCols, last > b ? last - b : 0);
            for (std::size_t pc = pcBegin; pc < pcEnd; ++pc) {
                const std::size_t voxel0 = a + (pc + b) * s.rows + j * s.pixelCount;
                const std::size_t patch0 = pc * s.patchRows;
                const std::size_t element0 = d + s.patchLength * patch0;
                for (std::size_t pr = 0; pr < s.patchRows; ++pr) {
                    const int hits = patchHits[patch0 + pr];
                    if (hits == 0) continue;
                    cubeSum[voxel0 + pr] += patchSum[element0 + s.patchLength * pr];
                    cubeHits[voxel0 + pr] += hits;
                }
            }
        }
    }
}

template <class Body>
void forEachPatchColumn(std::size_t columns, const Body& body)
{
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, columns, 1),
        [&body](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t pc = range.begin(); pc != range.end(); ++pc) body(pc);
        },
        tbb::auto_partitioner(), context);
}

} // namespace

// Patch rows whose noise levels are summed side by side.
constexpr std::size_t kLevelRun = 64;

template <class T>
void extractPatches(const PatchInputs<T>& in, const PatchOutputs<T>& out)
{
    const T* const projectedEstimate = in.projectedEstimate;
    const T* const projectedNoisy = in.projectedNoisy;
    const T* const guideImage = in.guideImage;
    const T noiseScale = in.noiseScale;
    T* const patchMatrix = out.patchMatrix;
    T* const guidePatches = out.guidePatches;
    T* const patchSigma = out.patchSigma;
    const Strides s = stridesOf(in.shape, in.patchSize);
    const std::size_t bands = static_cast<std::size_t>(in.shape.subspaceDim);
    const T length = static_cast<T>(static_cast<int>(s.patchLength));
    const double sigmaSquared = static_cast<double>(in.sigma) * static_cast<double>(in.sigma);
    // Every patch is written by one task only: columns of patches in parallel.
    forEachPatchColumn(s.patchCols, [&](std::size_t pc) {
        for (std::size_t pr = 0; pr < s.patchRows; ++pr) {
            const std::size_t q = pr + pc * s.patchRows;
            T* column = patchMatrix + q * s.patchLength;
            const std::size_t corner = pr + pc * s.rows;
            std::size_t d = 0;
            for (std::size_t j = 0; j < bands; ++j) {
                const T* estimateBand = projectedEstimate + j * s.pixelCount + corner;
                for (std::size_t a = 0; a < s.side; ++a)
                    for (std::size_t b = 0; b < s.side; ++b, ++d) column[d] = estimateBand[a + b * s.rows];
            }
            T* guide = guidePatches + q * s.bandLength;
            for (std::size_t a = 0; a < s.side; ++a)
                for (std::size_t b = 0; b < s.side; ++b) guide[a * s.side + b] = guideImage[corner + a + b * s.rows];
        }
        // The noisy patches are never stored. Each patch's squared
        // differences are summed in increasing d, as its own sequence;
        // neighbouring patch rows of a column read neighbouring voxels, so
        // a run of them is summed side by side, one sum per patch.
        for (std::size_t first = 0; first < s.patchRows; first += kLevelRun) {
            const std::size_t count = std::min(kLevelRun, s.patchRows - first);
            T squares[kLevelRun] = {};
            const std::size_t corner = first + pc * s.rows;
            for (std::size_t j = 0; j < bands; ++j) {
                const T* estimateBand = projectedEstimate + j * s.pixelCount + corner;
                const T* noisyBand = projectedNoisy + j * s.pixelCount + corner;
                for (std::size_t a = 0; a < s.side; ++a)
                    for (std::size_t b = 0; b < s.side; ++b) {
                        const T* estimate = estimateBand + a + b * s.rows;
                        const T* noisy = noisyBand + a + b * s.rows;
                        for (std::size_t r = 0; r < count; ++r) {
                            const T diff = noisy[r] - estimate[r];
                            squares[r] += diff * diff;
                        }
                    }
            }
            for (std::size_t r = 0; r < count; ++r) {
                const T meanSquare = squares[r] / length;
                const double spread = std::sqrt(std::fabs(sigmaSquared - static_cast<double>(meanSquare)));
                patchSigma[first + r + pc * s.patchRows] = noiseScale * static_cast<T>(spread);
            }
        }
    });
}

template <class T>
void aggregatePatches(const T* patchSum, const int* patchHits, ProjectedShape shape, int patchSize, int band,
                      T* cubeSum, int* cubeHits)
{
    aggregateColumns(patchSum, patchHits, stridesOf(shape, patchSize), static_cast<std::size_t>(band), 0,
                     static_cast<std::size_t>(shape.columns), cubeSum, cubeHits);
}

template <class T>
void aggregationPhase(const T* patchSum, const int* patchHits, ProjectedShape shape, int patchSize,
                      T* projectedEstimate)
{
    const Strides s = stridesOf(shape, patchSize);
    const std::size_t bands = static_cast<std::size_t>(shape.subspaceDim);
    const std::size_t columns = static_cast<std::size_t>(shape.columns);
    const std::size_t chunks = (columns + kAggregationColumns - 1) / kAggregationColumns;
    LargeArray<T> cubeSum(s.pixelCount * bands);
    LargeArray<int> cubeHits(s.pixelCount * bands);
    // A task per band and run of voxel columns: it clears, sums and divides
    // its own voxels, and every voxel sees its contributions in the order
    // of aggregatePatches.
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, bands * chunks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t t = range.begin(); t != range.end(); ++t) {
                const std::size_t j = t / chunks;
                const std::size_t first = (t % chunks) * kAggregationColumns;
                const std::size_t last = std::min(columns, first + kAggregationColumns);
                const std::size_t begin = j * s.pixelCount + first * s.rows;
                const std::size_t end = j * s.pixelCount + last * s.rows;
                T* sum = cubeSum.data();
                int* hits = cubeHits.data();
                std::fill(sum + begin, sum + end, T(0));
                std::fill(hits + begin, hits + end, 0);
                aggregateColumns(patchSum, patchHits, s, j, first, last, sum, hits);
                for (std::size_t v = begin; v < end; ++v)
                    if (hits[v] != 0) projectedEstimate[v] = sum[v] / static_cast<T>(hits[v]);
            }
        },
        tbb::auto_partitioner(), context);
}

#define KAP_NGMEET_INSTANTIATE(T)                                                                                      \
    template void extractPatches<T>(const PatchInputs<T>&, const PatchOutputs<T>&);                                    \
    template void aggregatePatches<T>(const T*, const int*, ProjectedShape, int, int, T*, int*);                       \
    template void aggregationPhase<T>(const T*, const int*, ProjectedShape, int, T*);
KAP_NGMEET_INSTANTIATE(float)
KAP_NGMEET_INSTANTIATE(double)
#undef KAP_NGMEET_INSTANTIATE

} // namespace kap::ngmeet
