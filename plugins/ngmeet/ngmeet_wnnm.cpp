/*
 * Shrinks the singular values of a group matrix and rebuilds the matrix from those that remain.
 * wnnm decomposes y, derives one weight for the whole group, lets shrinkSingularValues pack the
 * surviving values, then multiplies the scaled columns of U by the leading rows of VT. Each call
 * overwrites the workspace, so concurrent calls need one each.
 */
#include "ngmeet_wnnm.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kap::ngmeet {

namespace {

std::size_t minDim(GroupShape size) { return static_cast<std::size_t>(std::min(size.rows, size.columns)); }

} // namespace

template <class T>
int shrinkSingularValues(const T* singularValues, int count, T weight, T eps, T* shrunk)
{
    int survivors = 0;
    for (int i = 0; i < count; ++i) {
        const T value = singularValues[i];
        const T gap = value - eps;
        // Equals (value + eps)^2 - 4 * weight, which grows with value. Descending input therefore
        // leaves a leading run of survivors, and shrunk[i] still belongs to singular vector i.
        // With weight 4 and eps negligible, 5 gives 9 and shrinks to (3 + 5) / 2 = 4, while 3
        // gives -7 and is dropped.
        const T discriminant = (weight - value * eps) * T(-4) + gap * gap;
        if (discriminant > T(0)) shrunk[survivors++] = std::max(std::sqrt(discriminant) + gap, T(0)) * T(0.5);
    }
    return survivors;
}

template <class T>
void WnnmWorkspace<T>::reserve(GroupShape largest)
{
    svd.reserve(static_cast<std::size_t>(largest.rows), static_cast<std::size_t>(largest.columns));
    shrunk.resize(minDim(largest));
}

template <class T>
void wnnm(T* y, T c, T s, GroupShape size, T* x, WnnmWorkspace<T>& workspace)
{
    workspace.reserve(size);
    const std::size_t mn = minDim(size);
    const linalg::blas_int m = size.rows;
    const linalg::blas_int n = size.columns;
    const linalg::blas_int k = static_cast<linalg::blas_int>(mn);
    SvdWorkspace<T>& svd = workspace.svd;
    svd.decompose(y, static_cast<std::size_t>(size.rows), static_cast<std::size_t>(size.columns));

    // sqrt(N) in double whatever the working precision.
    const T rootN = static_cast<T>(std::sqrt(static_cast<double>(size.columns)));
    // For 16 patches, c = 1 and s = 0.5 this is 2 * 4 * 0.25 = 2.
    const T weight = T(2) * (rootN * c) * s * s;
    T* shrunk = workspace.shrunk.data();
    // The zeros matter when nothing survives: the one column kept then is multiplied by shrunk[0]
    // = 0.
    std::fill(shrunk, shrunk + mn, T(0));
    int survivors = shrinkSingularValues(svd.singular.data(), static_cast<int>(mn), weight,
                                         std::numeric_limits<T>::epsilon(), shrunk);
    // With no survivor one column with value 0 is kept, so X comes out zero.
    if (survivors == 0) survivors = 1;

    const std::size_t rows = static_cast<std::size_t>(size.rows);
    T* u = svd.u.data();
    // Scaling U in place avoids a separate diagonal product; the next decomposition rewrites U
    // anyway.
    for (std::size_t i = 0; i < static_cast<std::size_t>(survivors); ++i)
        for (std::size_t r = 0; r < rows; ++r) u[r + i * rows] *= shrunk[i];
    // The leading rows of VT are read in place (ldb = mn).
    linalg::gemm('N', 'N', m, n, survivors, T(1), u, m, svd.vt.data(), k, T(0), x, m);
}

void wnnmSingle(float* y, float c, float s, GroupShape size, float* x)
{
    WnnmWorkspace<float> workspace(size);
    wnnm(y, c, s, size, x, workspace);
}

void wnnmDouble(double* y, double c, double s, GroupShape size, double* x)
{
    WnnmWorkspace<double> workspace(size);
    wnnm(y, c, s, size, x, workspace);
}

#define KAP_NGMEET_INSTANTIATE(T)                                                                                      \
    template int shrinkSingularValues<T>(const T*, int, T, T, T*);                                                     \
    template struct WnnmWorkspace<T>;                                                                                  \
    template void wnnm<T>(T*, T, T, GroupShape, T*, WnnmWorkspace<T>&);
KAP_NGMEET_INSTANTIATE(float)
KAP_NGMEET_INSTANTIATE(double)
#undef KAP_NGMEET_INSTANTIATE

} // namespace kap::ngmeet
