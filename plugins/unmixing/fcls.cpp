#include "fcls.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kap::unmixing {

namespace {

// Endmembers are numbered as the counter 0, 1, ... runs below p; they are
// held as 32-bit ints.
std::uint64_t countBelow(double p)
{
    if (!(p <= 2147483647.0)) throw std::length_error("fcls: the endmember count is not a 32-bit int");
    std::uint64_t n = 0;
    while (static_cast<double>(n) < p) ++n;
    return n;
}

std::int64_t asSigned(std::uint64_t value) { return linalg::checkedInt(value, "matrix size"); }

double sumInOrder(const double* values, std::uint64_t n)
{
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) sum += values[i];
    return sum;
}

// s = G^-1 1 for G = E_cur^T E_cur, formed from the explicit transpose T.
// A singular G stops LAPACK before it touches s, which keeps the ones.
void sumToOneDirection(const double* current, double* transposed, double* gram, linalg::blas_int* pivots,
                       std::int64_t bands, std::int64_t k, double* s)
{
    const auto L = static_cast<std::size_t>(bands);
    const auto n = static_cast<std::size_t>(k);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t l = 0; l < L; ++l) transposed[i + l * n] = current[l + i * L];
    for (std::size_t i = 0; i < n; ++i) s[i] = 1.0;
    linalg::gemm('N', 'N', k, k, bands, 1.0, transposed, k, current, bands, 0.0, gram, k);
    linalg::gesv(k, 1, gram, k, pivots, s, k);
}

} // namespace

FclsSolver::FclsSolver(const MatrixShape& dimsE, const double* E, double p, SubsetCache* subsets)
    : bands_(dimsE.rows), count_(countBelow(p)), endmembers_(E), subsets_(subsets),
      full_(asSigned(bands_), asSigned(count_)), own_(asSigned(bands_), asSigned(count_)), members_(count_),
      current_(bands_ * count_), transposed_(count_ * bands_), gram_(count_ * count_), pivots_(count_), rhs_(bands_),
      a_(count_), g_(count_)
{
    if (count_ == 0) return;
    const std::int64_t L = asSigned(bands_);
    const std::int64_t k = asSigned(count_);
    full_.qr.factor(E, k);
    full_.s.resize(count_);
    sumToOneDirection(E, transposed_.data(), gram_.data(), pivots_.data(), L, k, full_.s.data());
    full_.sumS = sumInOrder(full_.s.data(), count_);
}

void FclsSolver::solveWith(const SubsetFactors& factors, const double* y)
{
    factors.qr.solve(y, a_.data(), rhs_.data());
    sCurrent_ = factors.s.data();
    sumS_ = factors.sumS;
}

// A subset is named by one bit per endmember, so only scenes of up to 64
// endmembers share their subsets.
constexpr std::uint64_t kMaxSharedEndmembers = 64;

std::uint64_t FclsSolver::memberBits() const
{
    std::uint64_t bits = 0;
    for (std::uint64_t i = 0; i < k_; ++i) bits |= std::uint64_t{1} << members_[i];
    return bits;
}

void FclsSolver::factorCurrentSet(SubsetFactors& into)
{
    const std::int64_t L = asSigned(bands_);
    const auto k = static_cast<std::int64_t>(k_);
    // Only a subset that is factorised needs its columns side by side.
    for (std::uint64_t i = 0; i < k_; ++i)
        std::memcpy(current_.data() + i * bands_, endmembers_ + static_cast<std::size_t>(members_[i]) * bands_,
                    bands_ * sizeof(double));
    into.s.resize(k_);
    into.qr.factor(current_.data(), k);
    sumToOneDirection(current_.data(), transposed_.data(), gram_.data(), pivots_.data(), L, k, into.s.data());
    into.sumS = sumInOrder(into.s.data(), k_);
}

void FclsSolver::solveCurrentSet(const double* y)
{
    const bool shareable = subsets_ != nullptr && count_ <= kMaxSharedEndmembers;
    const std::uint64_t bits = shareable ? memberBits() : 0;
    if (!shareable || bits != heldSubset_) {
        heldShared_ = shareable ? subsets_->find(bits, asSigned(bands_), static_cast<std::int64_t>(k_),
                                                 [&](SubsetFactors& entry) { factorCurrentSet(entry); })
                                : nullptr;
        if (heldShared_ == nullptr) factorCurrentSet(own_);
        heldSubset_ = bits;
    }
    solveWith(heldShared_ != nullptr ? *heldShared_ : own_, y);
}

std::int64_t FclsSolver::scaleNegativesAndPickDrop()
{
    std::int64_t q = -1;
    double best = -2147483648.0;
    for (std::uint64_t i = 0; i < k_; ++i) {
        if (!(g_[i] < 0.0)) continue;
        g_[i] = g_[i] / sCurrent_[i];
        // Strictly greater: the earliest position wins a tie, a NaN never does.
        if (std::abs(g_[i]) > best) {
            q = static_cast<std::int64_t>(i);
            best = std::abs(g_[i]);
        }
    }
    return q;
}

void FclsSolver::drop(std::int64_t position)
{
    const auto q = static_cast<std::size_t>(position);
    std::memmove(members_.data() + q, members_.data() + q + 1, (k_ - q - 1) * sizeof(int));
    --k_;
    fullSet_ = false;
}

void FclsSolver::unmix(const double* y, double* abundances, std::vector<int>* dropped)
{
    if (count_ == 0) return;
    for (std::uint64_t i = 0; i < count_; ++i) members_[i] = static_cast<int>(i);
    k_ = count_;
    fullSet_ = true;
    for (;;) {
        // A set not yet factorised costs a QR, a product and an LU of its
        // size; at hundreds of endmembers a pixel takes seconds of them.
        meter_.spend(k_ * (bands_ * k_ + k_ * k_));
        if (fullSet_)
            solveWith(full_, y);
        else
            solveCurrentSet(y);
        const double A = sumInOrder(a_.data(), k_);
        const double F = (A + (-1.0)) / sumS_;
        for (std::uint64_t i = 0; i < k_; ++i) g_[i] = a_[i] - sCurrent_[i] * F;
        const std::int64_t q = scaleNegativesAndPickDrop();
        if (q < 0) break;
        if (k_ == 1) {
            // Only rounding makes a lone abundance negative (exactly it is
            // a - s (a - 1) / s = 1); dropping it would leave the pixel with
            // nothing, so it keeps the exact value.
            g_[0] = 1.0;
            break;
        }
        if (dropped != nullptr) dropped->push_back(members_[static_cast<std::size_t>(q)]);
        drop(q);
    }
    for (std::uint64_t i = 0; i < k_; ++i) abundances[members_[i]] = g_[i];
}

void fcls(const MatrixShape& dimsY, const MatrixShape& dimsE, const double* E, double p, std::uint64_t j,
          const double* Y, double* out)
{
    FclsSolver solver(dimsE, E, p);
    solver.unmix(Y + dimsY.rows * j, out + solver.endmemberCount() * j);
}

} // namespace kap::unmixing
