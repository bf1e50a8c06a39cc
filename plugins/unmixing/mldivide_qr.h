// Dense least squares by column-pivoted QR, cut at the numerical rank.
//
// min ||A x - b|| for an m x n column-major A is solved as A P = Q R
// (Householder QR with column pivoting, Businger and Golub 1965), then
// R(0:r, 0:r) y = (Q^T b)(0:r) for the numerical rank r, and x = P [y; 0]:
// the basic solution, whose entries beyond the rank are 0. The rank is the
// first diagonal position whose magnitude falls to |R(0,0)| * f or below,
// f = min(max(m, n) * eps, sqrt(eps)), with eps the fixed tolerance below
// (deliberately not the platform's machine epsilon, so that the cut is the
// same everywhere).
#pragma once

#include "linalg.h"

#include <cstdint>
#include <vector>

namespace kap::unmixing {

// Stored as the product 2.2 * 1e-16 rounds, one unit in the last place above
// the double nearest to 2.2e-16 (0x3CAFB49140A16450), and its square root
// rounded (0x3E4FDA324BE34922).
inline constexpr double kRankEps = 2.2000000000000002e-16;
inline constexpr double kRankSqrtEps = 1.4832396974191327e-08;

// Work-array length for factorising an m x n matrix: at least 3 n + 1 (the
// routine's documented minimum), at most 2^61.
std::int64_t workspaceQueryQRFactor(std::int64_t m, std::int64_t n);

// Work-array length LAPACK's routine for applying Q^T of that factorisation
// to one column asks for: at least max(1, n), at most 2^61. The solver
// applies Q^T itself (householder.h) and needs no work array for it.
std::int64_t workspaceQueryQRSolve(std::int64_t m, std::int64_t n);

// The factorisation of one m x n matrix, kept so that many right-hand sides
// can be solved against it, with storage for matrices of up to maxColumns
// columns that later factor() calls reuse. A solve only reads the
// factorisation, so one object can serve many threads at once.
class PivotedQr {
public:
    PivotedQr(std::int64_t rows, std::int64_t maxColumns);

    // Factorises the rows x columns matrix A (read only; columns <= maxColumns).
    void factor(const double* A, std::int64_t columns);

    // x (columns values) = the basic least-squares solution for b (rows
    // values); the entries of columns beyond the rank are 0. scratch holds
    // rows values and belongs to the caller's thread.
    void solve(const double* b, double* x, double* scratch) const;

    std::int64_t rank() const { return rank_; }
    std::int64_t columns() const { return columns_; }

private:
    std::int64_t workLength(std::int64_t columns);

    std::int64_t rows_;
    std::int64_t maxColumns_;
    std::int64_t columns_ = 0;
    std::int64_t rank_ = 0;
    std::vector<std::int64_t> lworkByColumns_; // 0 until queried
    std::vector<double> factor_;
    std::vector<double> tau_;
    std::vector<double> work_;
    std::vector<linalg::blas_int> jpvt_;
};

// Solves min ||A x - b|| for the m x n matrix A and writes the n values of x
// (entries beyond the numerical rank are 0). A and b are not modified; all
// working storage lives for this call only.
// Callers rely on this spelling; do not rename it.
void mldivide_QR(const double* A, const double* b, std::int64_t m, std::int64_t n, double* x);

} // namespace kap::unmixing
