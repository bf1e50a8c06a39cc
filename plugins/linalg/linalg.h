// Typed wrappers over the Fortran BLAS/LAPACK interface: one overload per
// precision, sizes as blas_int, character options as single chars. The
// algorithms above call these and never the raw prototypes.
//
// Status results are returned as they come; callers decide whether to look.
#pragma once

#include "fortran_lapack.h"
#include "lapack_threading.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace kap::linalg {

// Narrows a size to the interface's integer type, refusing one that does not
// fit rather than letting LAPACK see a wrapped value.
template <class Size>
blas_int checkedInt(Size value, const char* what)
{
    if constexpr (std::numeric_limits<Size>::is_signed) {
        if (value < 0) throw std::length_error(std::string(what) + " is negative");
    }
    if (static_cast<std::uintmax_t>(value) > static_cast<std::uintmax_t>(std::numeric_limits<blas_int>::max()))
        throw std::length_error(std::string(what) + " is too large for the BLAS/LAPACK integer type");
    return static_cast<blas_int>(value);
}

// C = alpha * op(A) * op(B) + beta * C
inline void gemm(char transa, char transb, blas_int m, blas_int n, blas_int k, float alpha, const float* a,
                 blas_int lda, const float* b, blas_int ldb, float beta, float* c, blas_int ldc)
{
    const CallingThreadOnly scope;
    sgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}
inline void gemm(char transa, char transb, blas_int m, blas_int n, blas_int k, double alpha, const double* a,
                 blas_int lda, const double* b, blas_int ldb, double beta, double* c, blas_int ldc)
{
    const CallingThreadOnly scope;
    dgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// Solves op(A) x = b in place for a triangular A.
inline void trsv(char uplo, char trans, char diag, blas_int n, const double* a, blas_int lda, double* x, blas_int incx)
{
    const CallingThreadOnly scope;
    dtrsv_(&uplo, &trans, &diag, &n, a, &lda, x, &incx, 1, 1, 1);
}

// Divide-and-conquer SVD. lwork = -1 is a workspace query (answer in work[0]).
inline blas_int gesdd(char jobz, blas_int m, blas_int n, float* a, blas_int lda, float* s, float* u, blas_int ldu,
                      float* vt, blas_int ldvt, float* work, blas_int lwork, blas_int* iwork)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    sgesdd_(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info, 1);
    return info;
}
inline blas_int gesdd(char jobz, blas_int m, blas_int n, double* a, blas_int lda, double* s, double* u, blas_int ldu,
                      double* vt, blas_int ldvt, double* work, blas_int lwork, blas_int* iwork)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dgesdd_(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info, 1);
    return info;
}

// QR without pivoting: R in the upper triangle, the reflectors below it.
// lwork = -1 is a workspace query.
inline blas_int geqrf(blas_int m, blas_int n, float* a, blas_int lda, float* tau, float* work, blas_int lwork)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    sgeqrf_(&m, &n, a, &lda, tau, work, &lwork, &info);
    return info;
}
inline blas_int geqrf(blas_int m, blas_int n, double* a, blas_int lda, double* tau, double* work, blas_int lwork)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dgeqrf_(&m, &n, a, &lda, tau, work, &lwork, &info);
    return info;
}

// QR of a triangle A (n x n) stacked on a pentagon B (m x n, its last l rows
// upper trapezoidal): R overwrites A's upper triangle, the reflectors B.
// t is nb x n (leading dimension ldt >= nb), work nb x n.
inline blas_int tpqrt(blas_int m, blas_int n, blas_int l, blas_int nb, float* a, blas_int lda, float* b, blas_int ldb,
                      float* t, blas_int ldt, float* work)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    stpqrt_(&m, &n, &l, &nb, a, &lda, b, &ldb, t, &ldt, work, &info);
    return info;
}
inline blas_int tpqrt(blas_int m, blas_int n, blas_int l, blas_int nb, double* a, blas_int lda, double* b, blas_int ldb,
                      double* t, blas_int ldt, double* work)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dtpqrt_(&m, &n, &l, &nb, a, &lda, b, &ldb, t, &ldt, work, &info);
    return info;
}

// Solves A X = B by LU with partial pivoting; A and B are overwritten.
inline blas_int gesv(blas_int n, blas_int nrhs, double* a, blas_int lda, blas_int* ipiv, double* b, blas_int ldb)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dgesv_(&n, &nrhs, a, &lda, ipiv, b, &ldb, &info);
    return info;
}

// Cholesky factor of a symmetric positive definite A, in the `uplo`
// triangle; info > 0 when the leading minor of that order is not positive.
inline blas_int potrf(char uplo, blas_int n, float* a, blas_int lda)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    spotrf_(&uplo, &n, a, &lda, &info, 1);
    return info;
}
inline blas_int potrf(char uplo, blas_int n, double* a, blas_int lda)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dpotrf_(&uplo, &n, a, &lda, &info, 1);
    return info;
}

// The inverse of A from potrf's factor, in the same triangle (the other is
// left as it was).
inline blas_int potri(char uplo, blas_int n, float* a, blas_int lda)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    spotri_(&uplo, &n, a, &lda, &info, 1);
    return info;
}
inline blas_int potri(char uplo, blas_int n, double* a, blas_int lda)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dpotri_(&uplo, &n, a, &lda, &info, 1);
    return info;
}

// QR with column pivoting. lwork = -1 is a workspace query.
inline blas_int geqp3(blas_int m, blas_int n, double* a, blas_int lda, blas_int* jpvt, double* tau, double* work,
                      blas_int lwork)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dgeqp3_(&m, &n, a, &lda, jpvt, tau, work, &lwork, &info);
    return info;
}

// Applies Q or Q^T from a QR factorisation. lwork = -1 is a workspace query.
inline blas_int ormqr(char side, char trans, blas_int m, blas_int n, blas_int k, const double* a, blas_int lda,
                      const double* tau, double* c, blas_int ldc, double* work, blas_int lwork)
{
    const CallingThreadOnly scope;
    blas_int info = 0;
    dormqr_(&side, &trans, &m, &n, &k, a, &lda, tau, c, &ldc, work, &lwork, &info, 1, 1);
    return info;
}

} // namespace kap::linalg
