// Endmembers of a scene without pure pixels: the vertices of the simplex of
// least volume that holds the pixels, found by simplex identification via
// split augmented Lagrangian (J. M. Bioucas-Dias, "A variable splitting
// augmented Lagrangian approach to linear spectral unmixing", WHISPERS 2009).
//
// Why this method and not the others of its family: minimum volume simplex
// analysis solves a sequence of quadratic programs with one hard constraint
// per pixel, so one noisy or stray pixel moves a facet as far as it lies out,
// and its cost grows faster than the pixel count; minimum volume constrained
// NMF works on the full spectra by projected gradient steps whose length has
// to be tuned per scene and takes thousands of passes. Here the pixels are
// reduced to p coordinates first, the constraint that every abundance be
// non-negative is a hinge penalty (a pixel outside pulls the facet with a
// force that does not grow with its distance, so outliers and noise cannot
// drag the simplex after them), and every iteration is a p x p solve plus
// one pass over the p x N coordinates.
//
// In the p coordinates (the p - 1 leading principal directions around the
// mean, each scaled to unit variance, and a constant 1), the method looks for
// Q = M^-1, M the p x p matrix of vertices, minimising
//     -log |det Q| + tau * mean over pixels of sum over rows of max(0, -(Q x)_i)
// subject to 1' Q = e_p' (abundances sum to one). Each outer step replaces
// the log term by its tangent plus a small quadratic and solves that problem
// by a few steps of the alternating direction method, the hinge split off as
// Z = Q X; a step that does not lower the objective is halved.
//
// Every sum over pixels is taken over fixed blocks of pixels in pixel order
// and the blocks' partial sums are added in block order, so the endmembers
// have the same bits whatever the thread count.
#pragma once

#include "kap_progress.h"

#include <cstdint>
#include <vector>

namespace kap::unmixing {

struct MinVolOptions {
    int endmembers = 1;
    // Weight of the pixels' mean negative abundance against the log volume.
    // Larger holds more of the noisy pixels inside; at the default, half a
    // percent of the pixels four times as far out as the rest move the
    // vertices by about a degree, where at 1000 they move them by 15.
    double tau = 300.0;
    // Outer steps. A step the objective does not take is undone, but the
    // split's state moves on, so the walk cannot tell it has settled: it
    // takes them all.
    int iterations = 300;
};

struct MinVolResult {
    std::vector<double> endmembers; // bands x p, column-major
    std::vector<double> objective;  // after each outer step
};

// Thrown when the pixels span fewer than p - 1 directions around their mean,
// so that no p-vertex simplex of positive volume fits them.
struct MinVolDegenerate {
    int directions; // how many they span
};

// Y is bands x N, column-major, finite; 1 <= p <= min(bands, N).
template <class T>
MinVolResult minvolEndmembers(const T* Y, std::uint64_t bands, std::uint64_t pixels, const MinVolOptions& options,
                              CallProgress& progress);

} // namespace kap::unmixing
