#include "mldivide_qr.h"

#include "householder.h"
#include "triangular.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kap::unmixing {

namespace {

constexpr double kMaxWorkLength = 2305843009213693952.0; // 2^61

linalg::blas_int leadingDimension(std::int64_t rows) { return std::max<std::int64_t>(1, rows); }

// The answer of a workspace query, clamped and at least `minimum`, the whole
// comparison done in double as LAPACK reports lengths in a double.
std::int64_t clampedLength(double minimum, double answer)
{
    return static_cast<std::int64_t>(std::max(minimum, std::min(answer, kMaxWorkLength)));
}

std::size_t count(std::int64_t value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

} // namespace

std::int64_t workspaceQueryQRFactor(std::int64_t m, std::int64_t n)
{
    double answer = 0.0;
    linalg::geqp3(m, n, nullptr, leadingDimension(m), nullptr, nullptr, &answer, -1);
    return clampedLength(3.0 * static_cast<double>(n) + 1.0, answer);
}

std::int64_t workspaceQueryQRSolve(std::int64_t m, std::int64_t n)
{
    double answer = 0.0;
    const linalg::blas_int ld = leadingDimension(m);
    linalg::ormqr('L', 'T', m, 1, std::min(m, n), nullptr, ld, nullptr, nullptr, ld, &answer, -1);
    return clampedLength(std::max(1.0, static_cast<double>(n)), answer);
}

PivotedQr::PivotedQr(std::int64_t rows, std::int64_t maxColumns)
    : rows_(rows), maxColumns_(maxColumns), lworkByColumns_(count(maxColumns) + 1, 0),
      factor_(count(rows) * count(maxColumns)), tau_(count(std::min(rows, maxColumns))), jpvt_(count(maxColumns))
{
}

std::int64_t PivotedQr::workLength(std::int64_t columns)
{
    std::int64_t& length = lworkByColumns_[count(columns)];
    if (length == 0) length = workspaceQueryQRFactor(rows_, columns);
    return length;
}

void PivotedQr::factor(const double* A, std::int64_t columns)
{
    if (columns < 0 || columns > maxColumns_)
        throw std::length_error("PivotedQr::factor: column count outside the reserved storage");
    columns_ = columns;
    const std::size_t values = count(rows_) * count(columns);
    if (values > 0) std::memcpy(factor_.data(), A, values * sizeof(double));
    // The length decides between LAPACK's blocked and unblocked paths, so it
    // is always the queried one for this shape, never a larger leftover.
    const std::int64_t lwork = workLength(columns);
    if (work_.size() < count(lwork)) work_.resize(count(lwork));
    std::fill(jpvt_.begin(), jpvt_.begin() + static_cast<std::ptrdiff_t>(count(columns)), 0);

    const linalg::blas_int ld = leadingDimension(rows_);
    linalg::geqp3(rows_, columns, factor_.data(), ld, jpvt_.data(), tau_.data(), work_.data(), lwork);

    const std::int64_t k = std::min(rows_, columns);
    rank_ = 0;
    if (k <= 0) return;
    const auto diagonal = [&](std::int64_t i) {
        return std::abs(factor_[static_cast<std::size_t>(i) + static_cast<std::size_t>(i) * count(ld)]);
    };
    const double f = std::min(static_cast<double>(std::max(rows_, columns)) * kRankEps, kRankSqrtEps);
    const double h = diagonal(0) * f;
    if (h >= diagonal(0)) return;
    rank_ = k;
    for (std::int64_t i = 1; i < k; ++i) {
        if (diagonal(i) <= h) { // false for NaN: a NaN entry does not end the walk
            rank_ = i;
            break;
        }
    }
}

void PivotedQr::solve(const double* b, double* x, double* scratch) const
{
    const linalg::blas_int ld = leadingDimension(rows_);
    if (rows_ > 0) std::memcpy(scratch, b, count(rows_) * sizeof(double));
    // Reflector i changes rows i and below only, and only the first rank_
    // rows are read afterwards.
    linalg::applyQTransposed(rows_, rank_, factor_.data(), ld, tau_.data(), scratch);
    linalg::solveUpperTriangular(rank_, factor_.data(), ld, scratch);
    std::fill(x, x + count(columns_), 0.0);
    for (std::int64_t i = 0; i < std::min(rank_, columns_); ++i)
        x[static_cast<std::size_t>(jpvt_[static_cast<std::size_t>(i)] - 1)] = scratch[static_cast<std::size_t>(i)];
}

void mldivide_QR(const double* A, const double* b, std::int64_t m, std::int64_t n, double* x)
{
    PivotedQr qr(m, n);
    qr.factor(A, n);
    std::vector<double> scratch(count(m));
    qr.solve(b, x, scratch.data());
}

} // namespace kap::unmixing
