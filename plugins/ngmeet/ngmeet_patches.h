// Patch matrices, per-patch noise re-estimation and aggregation.
//
// Every overlapping p x p patch of a projected cube (rows x cols x k)
// becomes one column of length patchLength = p * p * k. Inside a column the
// entry for subspace band j, row offset a and column offset b sits at
// d = j * p * p + a * p + b; column q is the patch with top-left corner
// (q % patchRows, q / patchRows).
#pragma once

#include "ngmeet_types.h"

#include <cstddef>

namespace kap::ngmeet {

// What the extraction of one iteration reads.
template <class T>
struct PatchInputs {
    const T* projectedEstimate = nullptr; // rows x cols x k
    const T* projectedNoisy = nullptr;    // rows x cols x k
    const T* guideImage = nullptr;        // rows x cols
    ProjectedShape shape;
    int patchSize = 0; // p
    T noiseScale = 0;
    T sigma = 0;
};

// Where the extraction writes; every element of each is written.
template <class T>
struct PatchOutputs {
    T* patchMatrix = nullptr;  // patchLength x patchCount
    T* guidePatches = nullptr; // p * p x patchCount
    T* patchSigma = nullptr;   // patchCount
};

// Fills patchMatrix from projectedEstimate, guidePatches from guideImage,
// and patchSigma with noiseScale * sqrt(|sigma^2 - mean squared difference
// between the noisy and the estimated patch|). The noise level's square
// root is always taken in double precision. Columns of patches are
// extracted in parallel; every output element is written by one task.
// Callers rely on this spelling; do not rename it.
template <class T>
void extractPatches(const PatchInputs<T>& in, const PatchOutputs<T>& out);

// Adds band j of every estimated patch into cubeSum and its hit count into
// cubeHits (both rows x cols x k). patchHits holds one count per patch; a
// patch with none is skipped, so its sums are not read. Touches band j
// only, so bands can run concurrently. A voxel's contributions arrive in
// increasing a, then b.
// Callers rely on this spelling; do not rename it.
template <class T>
void aggregatePatches(const T* patchSum, const int* patchHits, ProjectedShape shape, int patchSize, int band,
                      T* cubeSum, int* cubeHits);

// Aggregation phase: what aggregatePatches does for every band, in parallel
// over bands and runs of voxel columns, each run then divided in its own
// task: projectedEstimate = cubeSum / cubeHits. A voxel that no group covered
// (cubeHits 0) keeps the projected value it had before the spatial step:
// writing 0 there would punch black holes into the result.
template <class T>
void aggregationPhase(const T* patchSum, const int* patchHits, ProjectedShape shape, int patchSize,
                      T* projectedEstimate);

} // namespace kap::ngmeet
