// The library spectrum nearest to every pixel, by spectral angle (SAM) or by
// spectral information divergence (SID; C.-I Chang, "An information-theoretic
// approach to spectral variability, similarity, and discrimination for
// hyperspectral image analysis", IEEE TIT 46(5), 2000).
//
// SAM: the angle acos(a^T y / (||a|| ||y||)) in radians, a spectrum of zero
// norm being at pi/2 from every other. SID: with p = a / sum(a) and
// q = y / sum(y), sum_i (p_i - q_i)(log p_i - log q_i), after every value of
// a spectrum below 1e-6 of its largest is raised to that floor (a spectrum
// with no positive value counts as flat), so that zeros and the slightly
// negative values of real scenes give finite divergences.
//
// Both are worked out for blocks of pixels against the whole library by
// BLAS-3 products (SID as sum p log p + sum q log q - p^T log q - q^T log p),
// so a pixel's result depends on its own values and the library alone. The
// best is the smallest measure, the lowest library index on ties; the margin
// is the second smallest minus the smallest (0 on a tie, infinity when the
// library holds one spectrum).
#pragma once

#include "kap_progress.h"
#include "library_inputs.h"

#include <cstdint>

namespace kap::sparse {

enum class MatchMeasure { angle = 0, divergence = 1 };

using MatchShapes = LibraryShapes;

// For the library A (bands x library) and pixels Y (bands x pixels), all
// finite: best[j] the 0-based index of pixel j's best spectrum, value[j] its
// measure, margin[j] the margin. Reports pixels done to `progress` and
// throws kap::Interrupted when it asks the call to stop.
template <class T>
void spectral_match_core(const MatchShapes& shapes, const T* A, const T* Y, MatchMeasure measure, T* best, T* value,
                         T* margin, CallProgress& progress = CallProgress::none());

} // namespace kap::sparse
