// Sparse unmixing against a spectral library by the alternating direction
// method of multipliers (J. M. Bioucas-Dias, M. A. T. Figueiredo,
// "Alternating direction algorithms for constrained sparse regression:
// application to hyperspectral unmixing", WHISPERS 2010).
//
// For a library A (L x m, m may exceed L) and a pixel y, the abundances
// minimise 1/2 ||A x - y||^2 + lambda ||x||_1 over x >= 0 (and sum(x) = 1
// when asked). The split x = z gives the iteration, from x_0 = P A^T y,
// z_0 = x_0, d_0 = 0, with P = (A^T A + mu I)^-1 and tau = lambda / mu:
//     z_k     = max(0, x_{k-1} - d_{k-1} - tau)
//     x_k     = P (A^T y + mu (z_k + d_{k-1}))     (then onto sum(x) = 1)
//     d_k     = d_{k-1} - (x_k - z_k)
// The projection onto the plane is x += P 1 (1 - sum(x)) / (1^T P 1), the
// minimiser of the x-step under the constraint. A pixel stops on its own at
// the first k with both
//     primal residual ||x_k - z_k||       <= tolerance
//     dual residual   ||z_k - z_{k-1}||   <= tolerance
// (Euclidean norms over the library, in abundance units), or after
// maxIterations; its answer is z_k: non-negative, exactly zero off its
// support, summing to one within the primal residual.
//
// mu is fixed for the call, 0.01 times the mean squared norm of the library's
// spectra (so the iteration does not change with the library's scale), and P
// is factored once (regularised_inverse.h).
//
// Pixels go in fixed blocks of kBlockPixels consecutive columns, each block
// on one thread through BLAS-3 products with the library. A pixel that stops
// leaves the products (the last running pixel takes its column), so a
// block's work follows its pixels' own iteration counts rather than its
// slowest pixel's. What a pixel gets depends on its block's pixels and
// never on the thread count.
#pragma once

#include "kap_progress.h"
#include "library_inputs.h"

#include <cstdint>

namespace kap::sparse {

inline constexpr std::uint64_t kBlockPixels = 64;

struct SunsalSettings {
    double lambda = 0.0;
    bool sumToOne = false;
    double tolerance = 1e-4;
    std::uint64_t maxIterations = 1000;
};

using SparseShapes = LibraryShapes;

// The mu of a library: 0.01 times the mean of its spectra's squared norms
// (1 for an all-zero library).
template <class T>
T sunsalPenalty(const SparseShapes& shapes, const T* A);

// X (library x pixels) and residuals (3 x pixels: primal, dual, iterations)
// of every pixel of Y (bands x pixels, finite), pixels in blocks over the
// TBB worker threads. Reports pixels done to `progress` and throws
// kap::Interrupted, outputs partly written, when it asks the call to stop.
template <class T>
void sunsal_core(const SparseShapes& shapes, const T* A, const T* Y, const SunsalSettings& settings, T* X,
                 T* residuals, CallProgress& progress = CallProgress::none());

} // namespace kap::sparse
