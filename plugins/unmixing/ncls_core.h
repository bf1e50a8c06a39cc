// Non-negative least squares on the normal equations (NCLS).
//
// Given the Gram matrix A = M^T M of n endmember spectra and b = M^T r for a
// pixel r, finds x >= 0 minimising 1/2 x^T A x - b^T x: the non-negative
// least-squares abundances of r. The method is the Lawson-Hanson active-set
// scheme (C. L. Lawson, R. J. Hanson, "Solving Least Squares Problems",
// 1974, ch. 23), worked on A and b instead of M and r: indices are active
// (held at zero) or passive (solved freely); the outer loop frees the active
// index with the largest gradient b - A x, and the inner loop steps back
// towards the last feasible point while the passive solution has values at
// or below tol. One tolerance decides both which gradients count as positive
// and which values count as zero; at most m inner iterations run per call.
#pragma once

#include "kap_stop_meter.h"

#include <cstdint>
#include <vector>

namespace kap::unmixing {

// The indices i < count with v[i] != 0, in increasing order.
std::vector<int> nonZeroIdx(const std::vector<int>& v, int count);

// Whether a set-membership entry says "not a member".
inline bool IsZero(int value) { return value == 0; }

// One solve on the passive set: z takes the solution of the passive block
// A(P, P) z_P = b_P (0 outside P), and every passive i with z[i] <= tol is
// appended to `violators`. A singular block leaves b_P as the solution.
void updateXSolver(std::uint64_t nP, int ld, const std::vector<int>& passiveIdx, const std::vector<int>& passiveSet,
                   const double* A, double tol, const double* b, double* z, std::vector<int>& violators);

// Solves the NCLS problem for A (n x n, column-major), b (n) and the
// gradient w0 at x = 0 (normally b). Writes the n abundances to x. Every
// passive solve is charged to `meter` when one is given, which throws
// kap::Interrupted (x partly written) when the caller asks for a stop.
// Callers rely on this spelling; do not rename it.
template <class T>
void ncls_core(const T* A, const T* b, const T* w0, double tol, int n, std::uint64_t m, T* x,
               StopMeter* meter = nullptr);

} // namespace kap::unmixing
