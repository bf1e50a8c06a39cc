// The singular value decomposition both halves of the method use (the
// spectral basis of the whole cube and the shrinkage of each group): LAPACK's
// divide and conquer with job "S", on workspaces that are sized once for the
// largest matrix and reused by every later call.
#pragma once

#include "aligned_buffer.h"
#include "linalg.h"

#include <algorithm>
#include <cstddef>

namespace kap::ngmeet {

template <class T>
class SvdWorkspace {
public:
    // Storage for matrices of up to m x n; a later, larger call grows it.
    void reserve(std::size_t m, std::size_t n)
    {
        const std::size_t mn = std::min(m, n);
        singular.resize(mn);
        u.resize(m * mn);
        vt.resize(mn * n);
        work_.resize(workLength(mn));
        iwork_.resize(8 * mn);
    }

    // Decomposes the m x n matrix a (leading dimension m, destroyed; m, n
    // >= 1) into the min(m, n) singular values in descending order, U
    // (m x mn, leading dimension m) and VT (mn x n, leading dimension mn).
    // The routine's status is not examined.
    void decompose(T* a, std::size_t m, std::size_t n)
    {
        reserve(m, n);
        const std::size_t mn = std::min(m, n);
        const linalg::blas_int rows = linalg::checkedInt(m, "SVD rows");
        const linalg::blas_int cols = linalg::checkedInt(n, "SVD columns");
        const linalg::blas_int ldvt = linalg::checkedInt(mn, "SVD rank");
        linalg::gesdd('S', rows, cols, a, rows, singular.data(), u.data(), rows, vt.data(), ldvt, work_.data(),
                      linalg::checkedInt(workLength(mn), "SVD workspace"), iwork_.data());
    }

    AlignedBuffer<T> singular;
    AlignedBuffer<T> u;
    AlignedBuffer<T> vt;

private:
    // Twice the documented minimum for job "S". The length is fixed rather
    // than queried: the routine's choice of path depends on it, and a fixed
    // length keeps the result the same everywhere.
    static std::size_t workLength(std::size_t mn) { return 2 * mn * (4 * mn + 7); }

    AlignedBuffer<T> work_;
    AlignedBuffer<linalg::blas_int> iwork_;
};

} // namespace kap::ngmeet
