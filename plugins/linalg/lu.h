// Solving A x = b by LU with partial pivoting, written here rather than
// taken from LAPACK: the linked library's general solver takes a
// process-wide lock for its scratch memory on every call, which serialises
// callers that solve many small systems from many threads at once.
//
// The steps are those of the unblocked LAPACK factorisation and its solve:
// for each column the first entry of largest magnitude on or below the
// diagonal is the pivot, its whole row is swapped into place, the entries
// below are divided by it and the trailing block takes the rank-1 update;
// then b takes the row swaps, the unit lower and the upper triangular
// solves. An exactly zero pivot leaves b as it was and is reported.
#pragma once

#include "fortran_lapack.h"
#include "triangular.h"

#include <cmath>
#include <limits>
#include <utility>

namespace kap::linalg {

// Solves A x = b in place for the n x n column-major `a` (leading dimension
// lda, overwritten by its factors) and b (n values, overwritten by x). ipiv
// receives the 1-based pivot rows. Returns 0, or i when U(i-1, i-1) is
// exactly zero, in which case b is left unchanged.
template <class T>
blas_int solveByLu(blas_int n, T* a, blas_int lda, blas_int* ipiv, T* b)
{
    blas_int info = 0;
    for (blas_int j = 0; j < n; ++j) {
        T* column = a + j * lda;
        blas_int pivot = j;
        for (blas_int i = j + 1; i < n; ++i)
            if (std::abs(column[i]) > std::abs(column[pivot])) pivot = i;
        ipiv[j] = pivot + 1;
        if (column[pivot] == T(0)) {
            if (info == 0) info = j + 1;
            continue;
        }
        if (pivot != j)
            for (blas_int k = 0; k < n; ++k) std::swap(a[j + k * lda], a[pivot + k * lda]);
        // Multiplying by the reciprocal, unless it would overflow.
        if (std::abs(column[j]) >= std::numeric_limits<T>::min()) {
            const T inverse = T(1) / column[j];
            for (blas_int i = j + 1; i < n; ++i) column[i] *= inverse;
        } else {
            for (blas_int i = j + 1; i < n; ++i) column[i] /= column[j];
        }
        for (blas_int k = j + 1; k < n; ++k) {
            T* target = a + k * lda;
            const T factor = target[j];
            if (factor == T(0)) continue;
            for (blas_int i = j + 1; i < n; ++i) target[i] -= column[i] * factor;
        }
    }
    if (info != 0) return info;
    for (blas_int j = 0; j < n; ++j)
        if (ipiv[j] - 1 != j) std::swap(b[j], b[ipiv[j] - 1]);
    for (blas_int j = 0; j < n; ++j) {
        const T value = b[j];
        if (value == T(0)) continue;
        for (blas_int i = j + 1; i < n; ++i) b[i] -= value * a[i + j * lda];
    }
    solveUpperTriangular(n, a, lda, b);
    return 0;
}

} // namespace kap::linalg
