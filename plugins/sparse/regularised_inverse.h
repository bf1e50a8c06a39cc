// P = (A^T A + mu I)^-1 for an L x m library A, factored once and applied to
// blocks of columns through BLAS-3.
//
// The smaller of the two systems is factored by Cholesky: A^T A + mu I
// (m x m) when m <= L, and otherwise A A^T + mu I (L x L), from which
//     P = (I - A^T (A A^T + mu I)^-1 A) / mu
// (the matrix inversion lemma). P is then applied in the cheaper of two
// forms, counted in multiply-adds per column: explicitly (m^2), or as the
// lemma's three products (2 L m + L^2) when m is large against L. Either
// way a column of the result depends on that column of the input alone.
#pragma once

#include "fortran_lapack.h"

#include <cstdint>
#include <vector>

namespace kap::sparse {

template <class T>
class RegularisedInverse {
public:
    // A: bands x library values, column-major, read here only; mu > 0.
    RegularisedInverse(std::uint64_t bands, std::uint64_t library, const T* A, T mu);

    // out = alpha P V for the library x n block V (leading dimension
    // library); `scratch` holds scratchValues(n) values. out and V differ.
    void apply(T alpha, const T* V, std::uint64_t n, T* out, T* scratch) const;

    std::uint64_t scratchValues(std::uint64_t n) const { return explicit_ ? 0 : 2 * bands_ * n; }

    // P 1 and 1^T P 1, for the projection onto sum(x) = 1.
    const std::vector<T>& rowSums() const { return rowSums_; }
    T total() const { return total_; }

    // Multiply-adds of one apply per column.
    std::uint64_t costPerColumn() const
    {
        return explicit_ ? library_ * library_ : 2 * bands_ * library_ + bands_ * bands_;
    }

private:
    std::uint64_t bands_;
    std::uint64_t library_;
    const T* A_;
    T mu_;
    bool explicit_;
    std::vector<T> inverse_; // P (library x library) or (A A^T + mu I)^-1 (bands x bands)
    std::vector<T> rowSums_;
    T total_ = T(0);
};

} // namespace kap::sparse
