// Prototypes of the BLAS and LAPACK routines the plug-ins call, in the
// Fortran convention of an ILP64 build: every argument by address, integers
// 64-bit, and one hidden length per character option appended at the end
// (gfortran passes them as size_t; we always pass 1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kap::linalg {
using blas_int = std::int64_t;
}

extern "C" {
using kap_fint = std::int64_t;

// The library's own controls (C entry points, plain int): its thread count,
// and how it was built (0 sequential, 1 POSIX threads, 2 OpenMP).
void openblas_set_num_threads(int num_threads);
int openblas_get_parallel(void);

// The OpenMP runtime's thread count of the calling thread, which the
// OpenMP build of the library reads on every call.
int omp_get_max_threads(void);
void omp_set_num_threads(int num_threads);

void sgemm_(const char* transa, const char* transb, const kap_fint* m, const kap_fint* n, const kap_fint* k,
            const float* alpha, const float* a, const kap_fint* lda, const float* b, const kap_fint* ldb,
            const float* beta, float* c, const kap_fint* ldc, std::size_t transa_len, std::size_t transb_len);
void dgemm_(const char* transa, const char* transb, const kap_fint* m, const kap_fint* n, const kap_fint* k,
            const double* alpha, const double* a, const kap_fint* lda, const double* b, const kap_fint* ldb,
            const double* beta, double* c, const kap_fint* ldc, std::size_t transa_len, std::size_t transb_len);

void dtrsv_(const char* uplo, const char* trans, const char* diag, const kap_fint* n, const double* a,
            const kap_fint* lda, double* x, const kap_fint* incx, std::size_t uplo_len, std::size_t trans_len,
            std::size_t diag_len);

void sgesdd_(const char* jobz, const kap_fint* m, const kap_fint* n, float* a, const kap_fint* lda, float* s, float* u,
             const kap_fint* ldu, float* vt, const kap_fint* ldvt, float* work, const kap_fint* lwork, kap_fint* iwork,
             kap_fint* info, std::size_t jobz_len);
void dgesdd_(const char* jobz, const kap_fint* m, const kap_fint* n, double* a, const kap_fint* lda, double* s,
             double* u, const kap_fint* ldu, double* vt, const kap_fint* ldvt, double* work, const kap_fint* lwork,
             kap_fint* iwork, kap_fint* info, std::size_t jobz_len);

void sgeqrf_(const kap_fint* m, const kap_fint* n, float* a, const kap_fint* lda, float* tau, float* work,
             const kap_fint* lwork, kap_fint* info);
void dgeqrf_(const kap_fint* m, const kap_fint* n, double* a, const kap_fint* lda, double* tau, double* work,
             const kap_fint* lwork, kap_fint* info);

void stpqrt_(const kap_fint* m, const kap_fint* n, const kap_fint* l, const kap_fint* nb, float* a, const kap_fint* lda,
             float* b, const kap_fint* ldb, float* t, const kap_fint* ldt, float* work, kap_fint* info);
void dtpqrt_(const kap_fint* m, const kap_fint* n, const kap_fint* l, const kap_fint* nb, double* a,
             const kap_fint* lda, double* b, const kap_fint* ldb, double* t, const kap_fint* ldt, double* work,
             kap_fint* info);

void dgesv_(const kap_fint* n, const kap_fint* nrhs, double* a, const kap_fint* lda, kap_fint* ipiv, double* b,
            const kap_fint* ldb, kap_fint* info);

void spotrf_(const char* uplo, const kap_fint* n, float* a, const kap_fint* lda, kap_fint* info, std::size_t uplo_len);
void dpotrf_(const char* uplo, const kap_fint* n, double* a, const kap_fint* lda, kap_fint* info, std::size_t uplo_len);
void spotri_(const char* uplo, const kap_fint* n, float* a, const kap_fint* lda, kap_fint* info, std::size_t uplo_len);
void dpotri_(const char* uplo, const kap_fint* n, double* a, const kap_fint* lda, kap_fint* info, std::size_t uplo_len);

void dgeqp3_(const kap_fint* m, const kap_fint* n, double* a, const kap_fint* lda, kap_fint* jpvt, double* tau,
             double* work, const kap_fint* lwork, kap_fint* info);
void dormqr_(const char* side, const char* trans, const kap_fint* m, const kap_fint* n, const kap_fint* k,
             const double* a, const kap_fint* lda, const double* tau, double* c, const kap_fint* ldc, double* work,
             const kap_fint* lwork, kap_fint* info, std::size_t side_len, std::size_t trans_len);
}
