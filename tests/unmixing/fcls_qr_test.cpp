// Pivoted-QR least squares: the rank cut, the basic solution and the
// workspace queries.
#include "mldivide_qr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using kap::unmixing::mldivide_QR;
using kap::unmixing::PivotedQr;

// Tests the least-squares solver by two routes: the one-off mldivide_QR, and a PivotedQr object
// that is sized once, then factored, then asked for its rank or a solution. Matrices are
// column-major, and columns beyond the numerical rank get a zero coefficient. Small worked
// examples fix the rank cut and the solution, while bit comparisons hold the tolerance constants
// and the reuse of storage to exact results.
std::uint64_t bitsOf(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(fclsQr, RankToleranceHasTheFixedBitPatterns)
{
    EXPECT_EQ(bitsOf(kap::unmixing::kRankEps), 0x3CAFB49140A16450u);
    EXPECT_EQ(bitsOf(kap::unmixing::kRankSqrtEps), 0x3E4FDA324BE34922u);
    volatile double factor = 2.2; // evaluated at run time, as the product is stored
    // Multiplying rounded factors need not give the double nearest to 2.2e-16, so the constant is
    // held against the product and not against that literal.
    EXPECT_EQ(bitsOf(factor * 1e-16), bitsOf(kap::unmixing::kRankEps));
    EXPECT_EQ(bitsOf(std::sqrt(kap::unmixing::kRankEps)), bitsOf(kap::unmixing::kRankSqrtEps));
}

struct QrCase {
    std::string name;
    std::int64_t m, n;
    std::vector<double> A; // column-major
    std::vector<double> b;
    std::int64_t rank;
    std::vector<double> x;
};

TEST(fclsQr, WorkedExamples)
{
    // Here max(m, n) = 2 and the leading entry is 1. A second pivot of exactly h is cut and the
    // next double above it is kept, so a pivot counts only when strictly greater than the
    // threshold.
    const double h = 2 * kap::unmixing::kRankEps; // |R(0,0)| * max(m, n) * eps for a unit leading entry
    // In the reordering case the second column is the longer one and is eliminated first, yet x
    // must come back in the original order: 3 * x[1] = 6 and x[0] = 2. The wide case expects the
    // basic solution {0, 2}, not the minimum-norm one {0.8, 1.6}.
    const std::vector<QrCase> cases = {
        {"identity", 2, 2, {1, 0, 0, 1}, {3, 4}, 2, {3, 4}},
        {"single column", 3, 1, {1, 1, 1}, {1, 2, 3}, 1, {2}},
        {"all zero", 2, 2, {0, 0, 0, 0}, {1, 1}, 0, {0, 0}},
        {"tiny second pivot", 2, 2, {1, 0, 0, 1e-20}, {1, 1}, 1, {1, 0}},
        {"pivot exactly at the threshold", 2, 2, {1, 0, 0, h}, {1, 0}, 1, {1, 0}},
        {"pivot just above the threshold", 2, 2, {1, 0, 0, std::nextafter(h, 1.0)}, {1, 0}, 2, {1, 0}},
        {"pivoting reorders columns", 2, 2, {0, 1, 3, 0}, {6, 2}, 2, {2, 2}},
        {"wide", 1, 2, {1, 2}, {4}, 1, {0, 2}},
    };
    for (const QrCase& c : cases) {
        SCOPED_TRACE(c.name);
        PivotedQr qr(c.m, c.n);
        qr.factor(c.A.data(), c.n);
        EXPECT_EQ(qr.rank(), c.rank);
        // The -7 shows whether the coefficients of dropped columns are really written as zero.
        std::vector<double> x(static_cast<std::size_t>(c.n), -7.0);
        mldivide_QR(c.A.data(), c.b.data(), c.m, c.n, x.data());
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.x[i], 1e-14) << "entry " << i;
    }
}

TEST(fclsQr, EmptyShapesGiveRankZero)
{
    const double b[2] = {1, 2};
    double x[2] = {5, 5};
    mldivide_QR(nullptr, b, 2, 0, x);
    EXPECT_EQ(x[0], 5.0); // nothing to write
    const double A[2] = {1, 2};
    // With no rows there are still two unknowns, so both entries must be overwritten with zero,
    // unlike the call above, where n = 0 leaves x alone.
    mldivide_QR(A, nullptr, 0, 2, x);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 0.0);
}

TEST(fclsQr, RankDeficientColumnsGetZeroAndTheResidualIsMinimal)
{
    // Columns 0 and 2 are equal.
    const std::vector<double> A = {1, 2, 3, 4, 0, 1, 0, 1, 1, 2, 3, 4};
    // The first row asks for x[0] + x[2] = 3 and the third for three times that sum to be 7, so no
    // exact solution exists and the residual stays nonzero.
    const std::vector<double> b = {3, 4, 7, 9}; // outside the span
    PivotedQr qr(4, 3);
    qr.factor(A.data(), 3);
    EXPECT_EQ(qr.rank(), 2);
    std::vector<double> x(3);
    std::vector<double> scratch(4);
    qr.solve(b.data(), x.data(), scratch.data());
    // Either of the equal columns may be chosen as pivot, so the test accepts a zero in the place
    // of the other.
    EXPECT_TRUE(x[0] == 0.0 || x[2] == 0.0);
    // The normal equations hold: A^T (A x - b) = 0.
    for (int col = 0; col < 3; ++col) {
        double g = 0;
        for (int row = 0; row < 4; ++row) {
            // Builds one entry of A x - b, which the line after the loop weights with column col.
            double r = -b[static_cast<std::size_t>(row)];
            for (int k = 0; k < 3; ++k) r += A[static_cast<std::size_t>(row + 4 * k)] * x[static_cast<std::size_t>(k)];
            g += A[static_cast<std::size_t>(row + 4 * col)] * r;
        }
        EXPECT_NEAR(g, 0.0, 1e-12) << "column " << col;
    }
}

TEST(fclsQr, WorkspaceQueriesRespectTheMinimums)
{
    // The zero sizes matter: even for n = 0 both lower bounds are 1, so an empty shape must not
    // ask for workspace of length zero.
    for (std::int64_t m : {0, 1, 5, 200}) {
        for (std::int64_t n : {0, 1, 4, 16, 40}) {
            SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
            EXPECT_GE(kap::unmixing::workspaceQueryQRFactor(m, n), 3 * n + 1);
            EXPECT_GE(kap::unmixing::workspaceQueryQRSolve(m, n), std::max<std::int64_t>(1, n));
        }
    }
}

TEST(fclsQr, ReusedFactorisationMatchesAFreshSolveBitForBit)
{
    // Storage sized for 40 columns and used for smaller problems must give
    // what a one-off solve of each size gives (the work length decides
    // LAPACK's path, so a leftover larger one would change the result).
    const std::int64_t m = 60;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-1, 1);
    std::vector<double> A(static_cast<std::size_t>(m * 40));
    std::vector<double> b(static_cast<std::size_t>(m));
    for (double& v : A) v = value(rng);
    for (double& v : b) v = value(rng);
    PivotedQr reused(m, 40);
    // The sizes shrink and grow again, so each solve follows one that left different contents
    // behind. Every size uses the first n columns of the same A, which lie at the front of
    // column-major storage.
    for (std::int64_t n : {40, 3, 33, 1, 40, 17}) {
        SCOPED_TRACE(n);
        std::vector<double> fresh(static_cast<std::size_t>(n));
        std::vector<double> again(static_cast<std::size_t>(n));
        mldivide_QR(A.data(), b.data(), m, n, fresh.data());
        reused.factor(A.data(), n);
        std::vector<double> scratch(static_cast<std::size_t>(m));
        reused.solve(b.data(), again.data(), scratch.data());
        // Comparing bytes is stricter than ==, as it also tells -0 from +0.
        EXPECT_EQ(0, std::memcmp(fresh.data(), again.data(), fresh.size() * sizeof(double)));
    }
}

} // namespace
