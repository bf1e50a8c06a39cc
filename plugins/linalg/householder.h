// Q^T c for the Q of a Householder QR factorisation, written here rather
// than taken from LAPACK's multiply-by-Q routine, for two reasons: that
// routine writes into the factor while it runs (it stores the implicit 1 of
// each reflector over the diagonal and puts R back afterwards), so a factor
// shared by many threads would need one copy per thread; and each reflector
// becomes two tiny BLAS calls that pass through the library's locked scratch
// allocator, which serialises callers that apply few reflectors to one
// column from many threads at once.
//
// Q = H_0 H_1 ... H_{k-1}, H_i = I - tau_i v_i v_i^T with v_i = 1 at row i,
// a(i+1:m, i) below it and 0 above, as the QR routines leave them. The
// reflectors are applied to c from H_0 on, each as w = v_i^T c followed by
// c -= (tau_i w) v_i, the dot product that of dot.h.
#pragma once

#include "dot.h"
#include "fortran_lapack.h"

namespace kap::linalg {

// c (m values) := Q^T c for the first k reflectors stored below the
// diagonal of the column-major `a` (leading dimension lda) with their
// scalars tau. `a` and `tau` are only read; c must not overlap them.
template <class T>
void applyQTransposed(blas_int m, blas_int k, const T* a, blas_int lda, const T* tau, T* __restrict c)
{
    for (blas_int i = 0; i < k; ++i) {
        if (tau[i] == T(0)) continue; // H_i is the identity
        const T* __restrict v = a + i * lda;
        const T w = c[i] + dot(m - i - 1, v + i + 1, c + i + 1);
        const T scale = tau[i] * w;
        c[i] -= scale;
        // In blocks of four, which the compiler vectorises at the plug-ins'
        // optimisation level (a plain loop would need a scalar tail that its
        // cost model refuses); each element sees the same operations.
        blas_int j = i + 1;
        for (; j + 3 < m; j += 4)
            for (int l = 0; l < 4; ++l) c[j + l] -= scale * v[j + l];
        for (; j < m; ++j) c[j] -= scale * v[j];
    }
}

} // namespace kap::linalg
