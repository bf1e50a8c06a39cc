// Our application of Q^T against LAPACK's routine it stands in for.
#include "householder.h"
#include "linalg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using kap::linalg::blas_int;

TEST(LinalgHouseholder, AgreesWithLapacksQTransposedProduct)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    struct Shape {
        blas_int m, n;
    };
    for (const Shape shape : {Shape{1, 1}, Shape{5, 1}, Shape{7, 4}, Shape{3, 5}, Shape{200, 16}, Shape{9, 9}}) {
        const blas_int m = shape.m, n = shape.n, k = std::min(m, n);
        const blas_int lda = m + 2; // rows below m belong to nobody and hold garbage
        SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
        std::vector<double> a(static_cast<std::size_t>(lda * n)), tau(static_cast<std::size_t>(k));
        for (double& v : a) v = uniform(rng);
        std::vector<blas_int> jpvt(static_cast<std::size_t>(n), 0);
        double query = 0.0;
        kap::linalg::geqp3(m, n, a.data(), lda, jpvt.data(), tau.data(), &query, -1);
        std::vector<double> work(static_cast<std::size_t>(query));
        ASSERT_EQ(kap::linalg::geqp3(m, n, a.data(), lda, jpvt.data(), tau.data(), work.data(),
                                     static_cast<blas_int>(work.size())),
                  0);
        const std::vector<double> factor = a;

        std::vector<double> ours(static_cast<std::size_t>(m)), theirs;
        for (double& v : ours) v = uniform(rng);
        theirs = ours;
        kap::linalg::applyQTransposed(m, k, a.data(), lda, tau.data(), ours.data());
        kap::linalg::ormqr('L', 'T', m, 1, k, a.data(), lda, tau.data(), theirs.data(), m, &query, -1);
        std::vector<double> ormqrWork(static_cast<std::size_t>(query));
        ASSERT_EQ(kap::linalg::ormqr('L', 'T', m, 1, k, a.data(), lda, tau.data(), theirs.data(), m, ormqrWork.data(),
                                     static_cast<blas_int>(ormqrWork.size())),
                  0);
        for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], theirs[i], 1e-13) << "row " << i;
        EXPECT_EQ(a, factor);
    }
}

TEST(LinalgHouseholder, AZeroScalarLeavesTheColumnAlone)
{
    // tau = 0 is the identity whatever the stored vector holds.
    const double nan = std::nan("");
    const std::vector<double> a = {nan, nan, nan};
    const std::vector<double> tau = {0.0};
    std::vector<double> c = {1, 2, 3};
    kap::linalg::applyQTransposed(3, 1, a.data(), 3, tau.data(), c.data());
    EXPECT_EQ(c, (std::vector<double>{1, 2, 3}));
}

} // namespace
