// Our LU solve against LAPACK's general solver it stands in for.
#include "linalg.h"
#include "lu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using kap::linalg::blas_int;

TEST(LinalgLu, AgreesWithLapacksSolveAndPivotsAlike)
{
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (blas_int n : {0, 1, 2, 5, 16, 50}) {
        const blas_int lda = n + 2;
        std::vector<double> a(static_cast<std::size_t>(lda * std::max<blas_int>(n, 1)));
        for (double& v : a) v = uniform(rng);
        std::vector<double> ours(static_cast<std::size_t>(n));
        for (double& v : ours) v = uniform(rng);
        std::vector<double> theirs = ours, factor = a;
        std::vector<blas_int> ourPivots(static_cast<std::size_t>(n)), theirPivots(static_cast<std::size_t>(n));
        EXPECT_EQ(kap::linalg::solveByLu(n, a.data(), lda, ourPivots.data(), ours.data()), 0);
        if (n > 0) kap::linalg::gesv(n, 1, factor.data(), lda, theirPivots.data(), theirs.data(), n);
        EXPECT_EQ(ourPivots, theirPivots) << "n " << n;
        for (std::size_t i = 0; i < ours.size(); ++i)
            EXPECT_NEAR(ours[i], theirs[i], 1e-11 * (1.0 + std::abs(theirs[i]))) << "n " << n << " i " << i;
    }
}

TEST(LinalgLu, AnExactlySingularMatrixLeavesTheRightHandSide)
{
    // Column 1 is twice column 0: the second pivot is exactly zero.
    std::vector<double> a = {1, 2, 3, 2, 4, 6, 0, 1, 5};
    std::vector<double> b = {7, 8, 9};
    std::vector<blas_int> pivots(3);
    EXPECT_EQ(kap::linalg::solveByLu<double>(3, a.data(), 3, pivots.data(), b.data()), 2);
    EXPECT_EQ(b, (std::vector<double>{7, 8, 9}));
}

TEST(LinalgLu, SolvesAPermutedSystemExactly)
{
    // A = [[0, 1], [2, 0]] needs the row swap; x = (1.5, 3) for b = (3, 3).
    std::vector<double> a = {0, 2, 1, 0};
    std::vector<double> b = {3, 3};
    std::vector<blas_int> pivots(2);
    EXPECT_EQ(kap::linalg::solveByLu<double>(2, a.data(), 2, pivots.data(), b.data()), 0);
    EXPECT_EQ(b, (std::vector<double>{1.5, 3}));
    EXPECT_EQ(pivots, (std::vector<blas_int>{2, 2}));
}

} // namespace
