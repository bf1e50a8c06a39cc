// The plug-ins call BLAS and LAPACK from many TBB tasks at once; every call
// must give the same bits as the same call made alone.
#include "linalg.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using kap::linalg::blas_int;

// A job mixes the three kinds of call the plug-ins make: an SVD, an LU
// solve and a product, on sizes large enough to use the library's buffers.
std::vector<double> runJob(std::size_t id)
{
    const blas_int m = 40 + static_cast<blas_int>(id % 5) * 50;
    const blas_int n = 20 + static_cast<blas_int>(id % 3) * 40;
    const blas_int k = std::min(m, n);
    std::mt19937_64 rng(id);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> a(static_cast<std::size_t>(m * n));
    for (double& v : a) v = uniform(rng);

    std::vector<double> s(static_cast<std::size_t>(k)), u(static_cast<std::size_t>(m * k)),
        vt(static_cast<std::size_t>(k * n));
    std::vector<blas_int> iwork(static_cast<std::size_t>(8 * k));
    double query = 0;
    kap::linalg::gesdd('S', m, n, a.data(), m, s.data(), u.data(), m, vt.data(), k, &query, -1, iwork.data());
    std::vector<double> work(static_cast<std::size_t>(query) + 1);
    kap::linalg::gesdd('S', m, n, a.data(), m, s.data(), u.data(), m, vt.data(), k, work.data(),
                       static_cast<blas_int>(work.size()), iwork.data());

    std::vector<double> g(static_cast<std::size_t>(m * m));
    kap::linalg::gemm('N', 'T', m, m, k, 1.0, u.data(), m, u.data(), m, 0.0, g.data(), m);

    std::vector<double> lhs(static_cast<std::size_t>(n * n)), rhs(static_cast<std::size_t>(n));
    for (double& v : lhs) v = uniform(rng);
    for (double& v : rhs) v = uniform(rng);
    std::vector<blas_int> pivots(static_cast<std::size_t>(n));
    kap::linalg::gesv(n, 1, lhs.data(), n, pivots.data(), rhs.data(), n);

    std::vector<double> result = s;
    result.insert(result.end(), g.begin(), g.end());
    result.insert(result.end(), rhs.begin(), rhs.end());
    return result;
}

TEST(LinalgConcurrency, CallsFromManyTasksMatchTheSameCallsMadeAlone)
{
    constexpr std::size_t jobs = 240;
    std::vector<std::vector<double>> alone(jobs);
    for (std::size_t id = 0; id < jobs; ++id) alone[id] = runJob(id);

    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
    std::vector<std::vector<double>> together(jobs);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, jobs, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t id = range.begin(); id != range.end(); ++id) together[id] = runJob(id);
        },
        tbb::auto_partitioner());
    std::size_t differing = 0;
    for (std::size_t id = 0; id < jobs; ++id)
        differing += together[id].size() != alone[id].size() ||
                     std::memcmp(together[id].data(), alone[id].data(), alone[id].size() * sizeof(double)) != 0;
    EXPECT_EQ(differing, 0u);
}

TEST(LinalgNarrowing, SizesThatDoNotFitAreRefused)
{
    EXPECT_EQ(kap::linalg::checkedInt(std::size_t{7}, "n"), 7);
    EXPECT_THROW(kap::linalg::checkedInt(-1, "n"), std::length_error);
    EXPECT_THROW(kap::linalg::checkedInt(~std::uint64_t{0}, "n"), std::length_error);
}

} // namespace
