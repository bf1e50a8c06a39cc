/*
 * Applies P = (A^T A + mu I)^-1, with A of size bands x library, to blocks of vectors. The
 * constructor stores either P itself or only the smaller Q = (A A^T + mu I)^-1, and apply
 * multiplies by whichever was kept. In the second case apply reads A through the stored pointer,
 * so the library must outlive the object.
 */
#include "regularised_inverse.h"

#include "linalg.h"

#include <stdexcept>

namespace kap::sparse {

namespace {

using linalg::blas_int;

blas_int asInt(std::uint64_t value) { return linalg::checkedInt(value, "matrix size"); }

// S := S^-1 for the n x n symmetric positive definite S (both triangles
// written on return).
template <class T>
void invertInPlace(std::uint64_t n, T* S)
{
    const blas_int size = asInt(n);
    // potri works from the factor potrf leaves in S, so it runs only if that succeeded.
    if (linalg::potrf('L', size, S, size) != 0 || linalg::potri('L', size, S, size) != 0)
        throw std::runtime_error("the regularised Gram matrix is not positive definite (non-finite library values?)");
    // potri fills the lower triangle only, but the later products read the full square.
    for (std::uint64_t c = 0; c < n; ++c)
        for (std::uint64_t r = c + 1; r < n; ++r) S[c + r * n] = S[r + c * n];
}

} // namespace

template <class T>
RegularisedInverse<T>::RegularisedInverse(std::uint64_t bands, std::uint64_t library, const T* A, T mu)
    : bands_(bands), library_(library), A_(A), mu_(mu),
      explicit_(library * library <= 2 * bands * library + bands * bands), rowSums_(library)
{
    const blas_int L = asInt(bands);
    const blas_int m = asInt(library);
    // explicit_ always holds here, as library^2 <= bands^2. Beyond that it compares
    // multiplications per vector: with 100 bands, 240 spectra cost 57600 against 58000 and P is
    // formed; 250 cost 62500 against 60000 and Q is kept.
    if (library <= bands) {
        inverse_.assign(library * library, T(0));
        linalg::gemm('T', 'N', m, m, L, T(1), A, L, A, L, T(0), inverse_.data(), m);
        for (std::uint64_t i = 0; i < library; ++i) inverse_[i + i * library] += mu;
        invertInPlace(library, inverse_.data());
    } else {
        std::vector<T> small(bands * bands, T(0));
        linalg::gemm('N', 'T', L, L, m, T(1), A, L, A, L, T(0), small.data(), L);
        for (std::uint64_t i = 0; i < bands; ++i) small[i + i * bands] += mu;
        invertInPlace(bands, small.data());
        if (explicit_) {
            // P = (I - A^T Q A) / mu, Q A first.
            std::vector<T> QA(bands * library);
            linalg::gemm('N', 'N', L, m, L, T(1), small.data(), L, A, L, T(0), QA.data(), L);
            inverse_.assign(library * library, T(0));
            for (std::uint64_t i = 0; i < library; ++i) inverse_[i + i * library] = T(1) / mu;
            linalg::gemm('T', 'N', m, m, L, -T(1) / mu, A, L, QA.data(), L, T(1), inverse_.data(), m);
        } else {
            inverse_ = std::move(small);
        }
    }
    const std::vector<T> ones(library, T(1));
    std::vector<T> scratch(scratchValues(1));
    // apply reads inverse_ and explicit_, so this comes after both are final. Multiplying by ones
    // yields the row sums of P.
    apply(T(1), ones.data(), 1, rowSums_.data(), scratch.data());
    for (std::uint64_t i = 0; i < library; ++i) total_ += rowSums_[i];
}

template <class T>
void RegularisedInverse<T>::apply(T alpha, const T* V, std::uint64_t n, T* out, T* scratch) const
{
    const blas_int L = asInt(bands_);
    const blas_int m = asInt(library_);
    const blas_int cols = asInt(n);
    if (explicit_) {
        linalg::gemm('N', 'N', m, cols, m, alpha, inverse_.data(), m, V, m, T(0), out, m);
        return;
    }
    // alpha (V - A^T Q (A V)) / mu.
    T* AV = scratch;
    // Scratch holds two bands x n matrices one after the other; the explicit route leaves it
    // untouched.
    T* QAV = scratch + bands_ * n;
    linalg::gemm('N', 'N', L, cols, m, T(1), A_, L, V, m, T(0), AV, L);
    linalg::gemm('N', 'N', L, cols, L, T(1), inverse_.data(), L, AV, L, T(0), QAV, L);
    const T scale = alpha / mu_;
    // out starts as V because the last product scales it by beta = scale and subtracts the
    // correction in the same call.
    for (std::uint64_t i = 0; i < library_ * n; ++i) out[i] = V[i];
    linalg::gemm('T', 'N', m, cols, L, -scale, A_, L, QAV, L, scale, out, m);
}

template class RegularisedInverse<double>;

} // namespace kap::sparse
