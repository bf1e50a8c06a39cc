// NGMeet denoising of a hyperspectral cube (W. He, Q. Yao, C. Li, N. Yokoya,
// Q. Zhao, "Non-local Meets Global: An Iterative Paradigm for Hyperspectral
// Image Restoration", CVPR 2019 / TPAMI 2020).
//
// Each outer iteration projects the current estimate on its leading k
// left singular vectors (the spectral subspace), denoises the projected
// rows x cols x k cube with non-local groups of similar patches shrunk by
// weighted nuclear-norm minimisation, projects back and blends with the
// noisy input (0.9 / 0.1) except in the last iteration. k grows as
// k + 2 i in iteration i; groups are searched again every other iteration
// with 10 patches fewer each time.
#pragma once

#include "kap_progress.h"
#include "ngmeet_spectral.h"
#include "ngmeet_types.h"

#include <vector>

namespace kap::ngmeet {

// What one run did, for tests and benchmarks: the subspace dimension and
// group size of every iteration, whether it searched new groups, and the
// wall time spent in each phase.
struct IterationRecord {
    int subspaceDim = 0;
    int groupSize = 0;
    bool matched = false;
};

struct DriverTrace {
    std::vector<IterationRecord> iterations;
    double spectralSeconds = 0;   // SVD, projections, back-projection, blend
    double extractionSeconds = 0; // patch matrices and noise levels
    double matchingSeconds = 0;   // block matching
    double estimationSeconds = 0; // group estimation
    double aggregationSeconds = 0;
    bool spectralInBlocks = false; // whether the spectral steps ran in blocks of pixels
};

// Denoises `noisy` (shape.rows x shape.columns x shape.bands, read only)
// into `output`, which holds a copy of `noisy` on entry. The parameters
// must respect the limits that the plug-in entry checks. The spectral steps
// run in blocks of pixels unless the options ask for the one-call route.
//
// Progress: every iteration counts as many units as there are key patches
// (one when there are none), reported batch by batch as the groups are
// estimated; the total is set on `progress` before the first iteration. A
// stop asked for is honoured at the start of every iteration, during the
// block matching and between batches, with kap::Interrupted.
template <class T>
void ngMeetDenoise(const T* noisy, const DenoiseParams<T>& params, CubeShape shape, T* output,
                   DriverTrace* trace = nullptr, SpectralOptions spectralOptions = {},
                   CallProgress& progress = CallProgress::none());

// Callers rely on these spellings; do not rename them.
void ngMeetDenoiseSingle(const float* noisy, const DenoiseParams<float>& params, CubeShape shape, float* output,
                         CallProgress& progress = CallProgress::none());
void ngMeetDenoiseDouble(const double* noisy, const DenoiseParams<double>& params, CubeShape shape, double* output,
                         CallProgress& progress = CallProgress::none());

} // namespace kap::ngmeet
