/*
 * Checks the shrinking of singular values, first on bare lists of values and then on whole
 * matrices in single and double precision. The matrix tests use inputs with a known answer: zero
 * noise returns the matrix, huge noise gives zeros, and a matrix with one singular value follows a
 * closed formula. The entry points take their input as writable memory, so tests that need it
 * again pass a copy. The last test runs calls of different sizes through one workspace and expects
 * identical results.
 */
#include "ngmeet_wnnm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kap::ngmeet {
namespace {

// A value S survives while t = (S - eps)^2 - 4 C + 4 eps S is positive, and becomes (sqrt(t) + S -
// eps) / 2. For S = 3, C = 1 and eps = 0, t is 5 and the result about 2.618. For S = 0 and C = 0,
// t is eps^2, so the value survives as exactly 0. The lists are in descending order, so the
// survivors are a prefix.
TEST(ngmeetShrinkSingularValues, SurvivorsAndValues)
{
    struct Case {
        const char* name;
        std::vector<double> values;
        double weight;
        double eps;
        std::vector<double> expected;
    };
    const double eps = std::numeric_limits<double>::epsilon();
    const Case cases[] = {
        // No weight, no eps: every value survives unchanged.
        {"no weight", {3, 2, 0.5}, 0, 0, {3, 2, 0.5}},
        // t = (S - eps)^2 - 4 C + 4 eps S is exactly 0 for S = 2, C = 1: dropped, and so is all after.
        {"zero discriminant", {3, 2, 1}, 1, 0, {(std::sqrt(5.0) + 3) / 2}},
        {"weight beats all", {3, 2, 1}, 10, eps, {}},
        {"zero value, no weight", {0}, 0, eps, {0}},
        {"nothing", {}, 1, eps, {}},
    };
    for (const Case& c : cases) {
        // The spare entry gives the empty list real storage to point to. The fill of -1 matches no
        // expected value, so a survivor that was counted but not written fails.
        std::vector<double> shrunk(c.values.size() + 1, -1);
        const int survivors =
            shrinkSingularValues(c.values.data(), static_cast<int>(c.values.size()), c.weight, c.eps, shrunk.data());
        // The loop below reads one entry per expected survivor, so a wrong count ends the test
        // here.
        ASSERT_EQ(survivors, static_cast<int>(c.expected.size())) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(shrunk[i], c.expected[i]) << c.name;
    }
}

// Only the float and double specialisations have a body; another element type would fail to link.
template <class T>
void wnnmEntry(T* y, T c, T s, GroupShape size, T* x);
template <>
void wnnmEntry<float>(float* y, float c, float s, GroupShape size, float* x)
{
    wnnmSingle(y, c, s, size, x);
}
template <>
void wnnmEntry<double>(double* y, double c, double s, GroupShape size, double* x)
{
    wnnmDouble(y, c, s, size, x);
}

template <class T>
class ngmeetWnnm : public ::testing::Test {
protected:
    static constexpr double tolerance = sizeof(T) == 4 ? 2e-5 : 1e-12;

    static std::vector<T> randomMatrix(std::size_t count, unsigned seed)
    {
        std::mt19937 random(seed);
        std::normal_distribution<double> normal;
        std::vector<T> m(count);
        for (T& v : m) v = static_cast<T>(normal(random));
        return m;
    }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ngmeetWnnm, Precisions);

TYPED_TEST(ngmeetWnnm, NoNoiseReproducesTheMatrix)
{
    using T = TypeParam;
    // One tall, one wide and one single-entry matrix, so both orders of rows and columns are
    // covered.
    for (GroupShape size : {GroupShape{7, 4}, GroupShape{3, 6}, GroupShape{1, 1}}) {
        const std::size_t n = static_cast<std::size_t>(size.rows * size.columns);
        const std::vector<T> y = this->randomMatrix(n, 3);
        std::vector<T> work = y;
        // The fill of 99 makes an entry that the call leaves unwritten show up as an error.
        std::vector<T> x(n, T(99));
        wnnmEntry<T>(work.data(), T(8), T(0), size, x.data());
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(x[i], y[i], this->tolerance) << size.rows << "x" << size.columns;
    }
}

TYPED_TEST(ngmeetWnnm, OverwhelmingNoiseGivesTheZeroMatrix)
{
    using T = TypeParam;
    const GroupShape size{5, 3};
    std::vector<T> y = this->randomMatrix(15, 4);
    std::vector<T> x(15, T(99));
    wnnmEntry<T>(y.data(), T(1), T(100), size, x.data());
    // Exact comparison is right here: with no surviving value there is nothing to round, and the
    // 99s must have been overwritten.
    for (T v : x) EXPECT_EQ(v, T(0));
}

TYPED_TEST(ngmeetWnnm, RankOneMatrixShrinksByTheClosedForm)
{
    using T = TypeParam;
    // Y = a b^T with |a| = 2 and |b| = 3: one singular value 6. With N = 4,
    // c = 1 and s = 1 the weight is C = 2 * 2 * 1 * 1 = 4, so the value
    // becomes (sqrt((6 + eps)^2 - 16) + 6 - eps) / 2 and the rest vanish.
    const std::vector<double> a{0.6, 0.8, 0.6, -0.8, 0.6, 0.8, -0.6, 0.8}; // |a|^2 = 4
    const std::vector<double> b{1.5, -1.5, 1.5, 1.5};                      // |b|^2 = 9
    const GroupShape size{8, 4};
    std::vector<T> y(32);
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t i = 0; i < 8; ++i) y[i + 8 * j] = static_cast<T>(a[i] * b[j]);
    // The epsilon is that of T, although the expected value is computed in double, because the
    // shrinking under test depends on the precision it runs in.
    const double eps = std::numeric_limits<T>::epsilon();
    const double shrunk = (std::sqrt((6 + eps) * (6 + eps) - 16) + 6 - eps) / 2;
    std::vector<T> x(32);
    std::vector<T> work = y;
    wnnmEntry<T>(work.data(), T(1), T(1), size, x.data());
    // With one singular value, shrinking scales the whole matrix: 6 becomes about 5.236, a factor
    // of 0.873, so the entry 0.6 * 1.5 = 0.9 becomes about 0.785.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(x[i], shrunk / 6 * static_cast<double>(y[i]), 4 * this->tolerance);
}

TYPED_TEST(ngmeetWnnm, ReusedWorkspaceGivesTheSameBits)
{
    using T = TypeParam;
    // Sized for the largest matrix of the test; the 6 x 5 calls use the same workspace.
    WnnmWorkspace<T> shared(GroupShape{20, 9});
    const std::vector<T> small = this->randomMatrix(6 * 5, 8);
    std::vector<T> first(30);
    std::vector<T> again(30);
    std::vector<T> work = small;
    wnnm(work.data(), T(2), T(0.3), GroupShape{6, 5}, first.data(), shared);
    std::vector<T> big = this->randomMatrix(20 * 9, 9);
    std::vector<T> bigOut(180);
    // The larger call in between leaves other numbers in the workspace, which must not reach the
    // repeated small call.
    wnnm(big.data(), T(2), T(0.3), GroupShape{20, 9}, bigOut.data(), shared);
    // The first call may have overwritten its input, so it is restored before the repeat.
    work = small;
    wnnm(work.data(), T(2), T(0.3), GroupShape{6, 5}, again.data(), shared);
    EXPECT_EQ(first, again);
}

} // namespace
} // namespace kap::ngmeet
