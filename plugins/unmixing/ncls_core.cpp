/*
 * Walks between two working points: x, the last accepted abundances, and z, the trial solution of
 * the current passive block. ncls_core owns these, the gradient w and both membership vectors;
 * each outer round frees one index, calls updateXSolver for z, pulls x towards z while violators
 * and budget remain, then copies z into x and recomputes w, which decides whether another round
 * follows.
 */
#include "ncls_core.h"

#include "linalg.h"
#include "lu.h"

#include <cmath>
#include <limits>

namespace kap::unmixing {

// The increasing order matters: updateXSolver hands its solution back by scanning all indices
// upwards, so both must list the members alike.
std::vector<int> nonZeroIdx(const std::vector<int>& v, int count)
{
    std::vector<int> indices;
    for (int i = 0; i < count; ++i)
        if (!IsZero(v[static_cast<std::size_t>(i)])) indices.push_back(i);
    return indices;
}

void updateXSolver(std::uint64_t nP, int ld, const std::vector<int>& passiveIdx, const std::vector<int>& passiveSet,
                   const double* A, double tol, const double* b, double* z, std::vector<int>& violators)
{
    const std::size_t np = static_cast<std::size_t>(nP);
    const std::size_t lda = static_cast<std::size_t>(ld);
    // The solve works in place, hence the copies. Entry (j, i) of S takes A(pi, pj), the mirrored
    // element, which is the same block only because a Gram matrix is symmetric. With n = 3 and
    // passive {0, 2}, S[1] is A[6], row 0 and column 2.
    std::vector<double> S(np * np);
    std::vector<double> y(np);
    for (std::size_t i = 0; i < np; ++i) {
        const auto pi = static_cast<std::size_t>(passiveIdx[i]);
        for (std::size_t j = 0; j < np; ++j) {
            const auto pj = static_cast<std::size_t>(passiveIdx[j]);
            S[j + i * np] = A[pi + pj * lda];
        }
        y[i] = b[pi];
    }
    if (np > 0) {
        // A singular block stops the solve before it touches y, so y keeps
        // the right-hand side; the status is deliberately not examined.
        std::vector<linalg::blas_int> pivots(np);
        const auto size = linalg::checkedInt(np, "passive set size");
        linalg::solveByLu(size, S.data(), size, pivots.data(), y.data());
    }
    // Spreads the compact solution over all n places: with passiveSet {1, 0, 3}, z becomes {y[0],
    // 0, y[1]}.
    std::size_t next = 0;
    for (std::size_t i = 0; i < lda; ++i) {
        if (IsZero(passiveSet[i])) {
            z[i] = 0.0;
            continue;
        }
        z[i] = y[next++];
        if (z[i] <= tol) violators.push_back(static_cast<int>(i));
    }
}

namespace {

void makePassive(std::vector<int>& passiveSet, std::vector<int>& activeSet, std::size_t i)
{
    // Stores i + 1, since 0 means absent and index 0 would otherwise never count as a member. Each
    // index stays in exactly one set.
    passiveSet[i] = static_cast<int>(i) + 1;
    activeSet[i] = 0;
}

void makeActive(std::vector<int>& passiveSet, std::vector<int>& activeSet, std::size_t i)
{
    passiveSet[i] = 0;
    activeSet[i] = static_cast<int>(i) + 1;
}

} // namespace

template <class T>
void ncls_core(const T* A, const T* b, const T* w0, double tol, int n, std::uint64_t m, T* x, StopMeter* meter)
{
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::size_t i = 0; i < size; ++i) x[i] = T(0);
    const std::vector<T> a(A, A + size * size);
    const std::vector<T> rhs(b, b + size);
    std::vector<T> w(w0, w0 + size);
    std::vector<int> passiveSet(size, 0);
    std::vector<int> activeSet(size);
    for (std::size_t i = 0; i < size; ++i) activeSet[i] = static_cast<int>(i) + 1;
    std::vector<T> z(size, T(0));
    std::vector<int> violators;
    std::uint64_t iter = 0;

    // A NaN gradient compares false, so it cannot keep the outer loop running.
    auto someActiveGradientAboveTol = [&] {
        for (std::size_t i = 0; i < size; ++i)
            if (!IsZero(activeSet[i]) && w[i] > tol) return true;
        return false;
    };
    auto solvePassive = [&] {
        violators.clear();
        const std::vector<int> passiveIdx = nonZeroIdx(passiveSet, n);
        // An LU solve of the passive block: a few hundred of them at n in the
        // hundreds take seconds.
        const std::uint64_t np = passiveIdx.size();
        // Charged before the solve, so a requested stop is noticed before the cubic work starts.
        if (meter != nullptr) meter->spend(np * np * np + np * size);
        updateXSolver(passiveIdx.size(), n, passiveIdx, passiveSet, a.data(), tol, rhs.data(), z.data(), violators);
    };

    if (size == 0 || !someActiveGradientAboveTol()) return;
    do {
        // The active index with the largest gradient; the lowest on ties.
        std::size_t t = size;
        // The loop is entered only with some active gradient above tol, so t always ends on a real
        // index.
        for (std::size_t i = 0; i < size; ++i)
            if (!IsZero(activeSet[i]) && !std::isnan(w[i]) && (t == size || w[i] > w[t])) t = i;
        makePassive(passiveSet, activeSet, t);
        solvePassive();
        int indexSize = static_cast<int>(violators.size());

        while (indexSize != 0 && iter < m) {
            // The largest share of the way from x to z that keeps the violators non-negative. For
            // x = 0.4 and z = -0.1 the ratio is 0.4 / 0.5 = 0.8, and the step lands on 0.
            T alpha = std::numeric_limits<T>::max();
            for (int j : violators) {
                const auto k = static_cast<std::size_t>(j);
                const T q = x[k] / (x[k] - z[k]);
                if (q < alpha) alpha = q;
            }
            for (std::size_t i = 0; i < size; ++i) x[i] = (z[i] - x[i]) * alpha + x[i];
            // Rounding can leave the limiting entry slightly off zero, hence a test against tol.
            for (std::size_t i = 0; i < size; ++i)
                if (std::abs(x[i]) < tol && !IsZero(passiveSet[i])) makeActive(passiveSet, activeSet, i);
            solvePassive();
            // Entered on values at most tol, continued only on values below it.
            indexSize = 0;
            for (std::size_t k = 0; k < size; ++k)
                if (!IsZero(passiveSet[k]) && z[k] < tol) ++indexSize;
            ++iter;
        }

        // Active entries of z are exactly 0, so this also clears what the steps left in x.
        for (std::size_t i = 0; i < size; ++i) x[i] = z[i];
        for (std::size_t i = 0; i < size; ++i) {
            T s = T(0);
            for (std::size_t k = 0; k < size; ++k) s += a[i + k * size] * x[k];
            w[i] = rhs[i] - s;
        }
    } while (someActiveGradientAboveTol());
}

// The passive solve takes double pointers, so the template compiles for double alone.
template void ncls_core<double>(const double*, const double*, const double*, double, int, std::uint64_t, double*,
                                StopMeter*);

} // namespace kap::unmixing
