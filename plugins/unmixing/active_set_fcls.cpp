#include "active_set_fcls.h"

#include "dot.h"
#include "pixel_loop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kap::unmixing {

namespace {

// A working set is named by one bit per endmember, so only scenes of up to
// 64 endmembers share their working sets.
constexpr std::uint64_t kMaxSharedEndmembers = 64;

std::int64_t asSigned(std::uint64_t value) { return linalg::checkedInt(value, "matrix size"); }

double norm(std::uint64_t n, const double* v) { return std::sqrt(linalg::dot(static_cast<linalg::blas_int>(n), v, v)); }

} // namespace

ActiveSetFcls::ActiveSetFcls(const MatrixShape& dimsE, const double* E, SubsetCache* eliminationSubsets,
                             SubsetCache* reducedSubsets)
    : bands_(dimsE.rows), count_(dimsE.cols), endmembers_(E),
      elimination_(dimsE, E, static_cast<double>(dimsE.cols), eliminationSubsets), subsets_(reducedSubsets),
      own_(asSigned(bands_), asSigned(count_)), free_(count_), members_(count_), x_(count_), target_(count_),
      gradient_(count_), z_(count_), differences_(bands_ * count_), rhs_(bands_), scratch_(bands_),
      gram_(count_ * count_), projections_(count_)
{
    const auto L = static_cast<linalg::blas_int>(bands_);
    for (std::uint64_t i = 0; i < count_; ++i) {
        const double* column = endmembers_ + i * bands_;
        for (std::uint64_t k = 0; k < count_; ++k)
            gram_[i + k * count_] = linalg::dot(L, column, endmembers_ + k * bands_);
        maxColumnNorm_ = std::max(maxColumnNorm_, std::sqrt(gram_[i + i * count_]));
    }
    // Affinely dependent endmembers admit many optima; the elimination rule
    // would hand out whichever it meets, so every pixel then takes the walk,
    // whose answer is the basic solution of its final working set.
    if (count_ < 2) return;
    for (std::uint64_t i = 0; i < count_; ++i) members_[i] = static_cast<int>(i);
    factorWorkingSet(own_, count_);
    ownMembers_ = members_;
    affinelyDependent_ = own_.rank() < static_cast<std::int64_t>(count_ - 1);
}

// The gradient at x_ (into gradient_) as E^T E x - E^T y, and the KKT
// residual. ||E x|| is at most the largest column norm for x on the simplex,
// so the scale needs no norm of its own; and the rounding errors of the two
// terms, of order eps c^2 and eps c ||y||, are what it measures against.
double ActiveSetFcls::measure()
{
    double smallest = std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < count_; ++i) {
        const double* row = gram_.data() + i * count_; // the Gram matrix is symmetric
        double product = 0.0;
        for (std::uint64_t k = 0; k < count_; ++k)
            if (x_[k] != 0.0) product += row[k] * x_[k];
        gradient_[i] = product - projections_[i];
        smallest = std::min(smallest, gradient_[i]);
    }
    double complementarity = 0.0;
    double negative = 0.0;
    double sum = 0.0;
    for (std::uint64_t i = 0; i < count_; ++i) {
        if (std::isnan(x_[i]) || std::isnan(gradient_[i])) return std::numeric_limits<double>::quiet_NaN();
        complementarity = std::max(complementarity, x_[i] * (gradient_[i] - smallest));
        negative = std::max(negative, -x_[i]);
        sum += x_[i];
    }
    // A zero scale means E and y are both zero, and so is every gradient.
    const double stationarity = scale_ > 0.0 ? complementarity / scale_ : 0.0;
    return std::max({stationarity, negative, std::abs(sum - 1.0)});
}

// The vertex nearest to y, the lowest endmember on ties: a feasible start
// when the elimination rule's answer is not one.
void ActiveSetFcls::startFromBestVertex(const double* y)
{
    std::uint64_t best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < count_; ++i) {
        const double* column = endmembers_ + i * bands_;
        for (std::uint64_t l = 0; l < bands_; ++l) rhs_[l] = column[l] - y[l];
        const double distance = norm(bands_, rhs_.data());
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    std::fill(x_.begin(), x_.end(), 0.0);
    x_[best] = 1.0;
}

double ActiveSetFcls::unmix(const double* y, double yNorm, double* abundances)
{
    const auto L = static_cast<linalg::blas_int>(bands_);
    for (std::uint64_t i = 0; i < count_; ++i) projections_[i] = linalg::dot(L, endmembers_ + i * bands_, y);
    scale_ = maxColumnNorm_ * (maxColumnNorm_ + yNorm);
    std::fill(x_.begin(), x_.end(), 0.0);
    if (count_ == 1)
        x_[0] = 1.0; // what the elimination rule gives up to rounding
    else
        elimination_.unmix(y, x_.data());
    // The walk needs a point of the simplex with at least one endmember in
    // it; the elimination rule can drop them all when products overflow
    // (pixels near the largest doubles).
    bool feasible = true;
    bool holdsOne = false;
    for (double value : x_) {
        feasible = feasible && value >= 0.0 && value <= 1.0;
        holdsOne = holdsOne || value > 0.0;
    }
    if (!feasible || !holdsOne) startFromBestVertex(y);
    double residual = measure();
    if (affinelyDependent_ || !(residual <= kOptimalResidual)) {
        walk(y);
        residual = measure();
    }
    // Adding zero turns a -0 left by the solves into the 0 users expect to see.
    for (std::uint64_t i = 0; i < count_; ++i) abundances[i] = x_[i] + 0.0;
    return residual;
}

// The primal active-set walk from the feasible x_: every step moves towards
// the optimum of the working set as far as the bounds allow; at that
// optimum the endmember with the most negative multiplier joins the set.
void ActiveSetFcls::walk(const double* y)
{
    for (std::uint64_t i = 0; i < count_; ++i) free_[i] = x_[i] > 0.0;
    // Each step adds or removes one endmember and the objective never
    // rises; the cap only guards against rounding making it go round.
    const std::uint64_t maxSteps = 4 * count_ + 16;
    std::int64_t justAdded = -1;
    for (std::uint64_t step = 0; step < maxSteps; ++step) {
        // A working set not yet factorised costs a QR of L x k.
        meter_.spend(bands_ * count_ * count_);
        solveOnWorkingSet(y);
        double alpha = 1.0;
        std::int64_t blocking = -1;
        for (std::uint64_t i = 0; i < count_; ++i) {
            if (!free_[i] || !(target_[i] < 0.0)) continue;
            const double ratio = x_[i] / (x_[i] - target_[i]);
            // A target far smaller than x_i gives a ratio of 1 exactly; it
            // still blocks, or the full step would land off the simplex.
            if (ratio < alpha || blocking < 0) {
                alpha = ratio;
                blocking = static_cast<std::int64_t>(i);
            }
        }
        if (blocking >= 0) {
            // An endmember admitted for a multiplier that was only rounding
            // cannot leave zero: x_ is the optimum of the set before it.
            if (blocking == justAdded && alpha == 0.0) {
                free_[static_cast<std::size_t>(blocking)] = 0;
                return;
            }
            for (std::uint64_t i = 0; i < count_; ++i)
                if (free_[i]) x_[i] = std::max(0.0, x_[i] + alpha * (target_[i] - x_[i]));
            x_[static_cast<std::size_t>(blocking)] = 0.0;
            free_[static_cast<std::size_t>(blocking)] = 0;
            justAdded = -1;
            continue;
        }
        x_ = target_;
        measure();
        // The multiplier of the sum constraint: the gradient the working set
        // shares, averaged with the abundances as weights.
        double shared = 0.0;
        for (std::uint64_t i = 0; i < count_; ++i)
            if (free_[i]) shared += x_[i] * gradient_[i];
        double most = -kOptimalResidual * scale_;
        std::int64_t entering = -1;
        for (std::uint64_t i = 0; i < count_; ++i) {
            if (free_[i]) continue;
            const double multiplier = gradient_[i] - shared;
            if (multiplier < most) {
                most = multiplier;
                entering = static_cast<std::int64_t>(i);
            }
        }
        if (entering < 0) return;
        free_[static_cast<std::size_t>(entering)] = 1;
        justAdded = entering;
    }
}

// target_ = the optimum over the working set, 0 outside it.
void ActiveSetFcls::solveOnWorkingSet(const double* y)
{
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < count_; ++i)
        if (free_[i]) members_[k++] = static_cast<int>(i);
    std::fill(target_.begin(), target_.end(), 0.0);
    const auto reference = static_cast<std::size_t>(members_[0]);
    if (k == 1) {
        target_[reference] = 1.0;
        return;
    }
    const PivotedQr& qr = workingSetFactors(k);
    const double* anchor = endmembers_ + reference * bands_;
    for (std::uint64_t l = 0; l < bands_; ++l) rhs_[l] = y[l] - anchor[l];
    qr.solve(rhs_.data(), z_.data(), scratch_.data());
    double others = 0.0;
    for (std::uint64_t c = 0; c + 1 < k; ++c) {
        target_[static_cast<std::size_t>(members_[c + 1])] = z_[c];
        others += z_[c];
    }
    target_[reference] = 1.0 - others;
}

void ActiveSetFcls::factorWorkingSet(PivotedQr& into, std::uint64_t k)
{
    const double* anchor = endmembers_ + static_cast<std::size_t>(members_[0]) * bands_;
    for (std::uint64_t c = 0; c + 1 < k; ++c) {
        const double* column = endmembers_ + static_cast<std::size_t>(members_[c + 1]) * bands_;
        double* difference = differences_.data() + c * bands_;
        for (std::uint64_t l = 0; l < bands_; ++l) difference[l] = column[l] - anchor[l];
    }
    into.factor(differences_.data(), static_cast<std::int64_t>(k - 1));
}

const PivotedQr& ActiveSetFcls::workingSetFactors(std::uint64_t k)
{
    if (subsets_ != nullptr && count_ <= kMaxSharedEndmembers) {
        std::uint64_t bits = 0;
        for (std::uint64_t c = 0; c < k; ++c) bits |= std::uint64_t{1} << members_[c];
        if (heldShared_ == nullptr || bits != heldBits_) {
            heldShared_ = subsets_->find(bits, asSigned(bands_), static_cast<std::int64_t>(k - 1),
                                         [&](SubsetFactors& entry) { factorWorkingSet(entry.qr, k); });
            heldBits_ = bits;
        }
        if (heldShared_ != nullptr) return heldShared_->qr;
    }
    if (!std::equal(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(k), ownMembers_.begin(),
                    ownMembers_.end())) {
        factorWorkingSet(own_, k);
        ownMembers_.assign(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return own_;
}

std::uint64_t firstOverflowingEndmember(const MatrixShape& dimsE, const double* E)
{
    const auto L = static_cast<linalg::blas_int>(dimsE.rows);
    for (std::uint64_t i = 0; i < dimsE.cols; ++i) {
        const double* column = E + i * dimsE.rows;
        if (!std::isfinite(linalg::dot(L, column, column))) return i;
    }
    return dimsE.cols;
}

template <class T>
std::uint64_t fcls_exact_core(const FclsShapes& shapes, const T* E, const T* Y, T* abundances, T* residuals,
                              PixelScreen& screen, CallProgress& progress)
{
    static_assert(std::is_same_v<T, double>, "the exact FCLS solver works in double precision");
    const std::size_t pixelCount = shapes.pixels.cols;
    const std::uint64_t bands = shapes.pixels.rows;
    std::atomic<std::uint64_t> firstOverflow{pixelCount};
    SubsetCache eliminationSubsets(kSubsetCacheBytes);
    SubsetCache reducedSubsets(kSubsetCacheBytes);
    ActiveSetFcls prototype(shapes.endmembers, E, &eliminationSubsets, &reducedSubsets);
    prototype.checkStopsWith(&progress);
    const std::uint64_t p = prototype.endmemberCount();
    forEachPixel(
        prototype, pixelCount, Y, bands,
        [&](ActiveSetFcls& solver, std::size_t j) {
            const double* y = Y + bands * j;
            double* x = abundances + p * j;
            double squares = 0.0;
            const PixelScreen::Verdict verdict = screen.examine(y, bands, j, squares);
            if (verdict != PixelScreen::Verdict::solve) {
                if (verdict == PixelScreen::Verdict::noData) std::fill(x, x + p, kNoData);
                residuals[j] = kNoData;
                return;
            }
            residuals[j] = solver.unmix(y, std::sqrt(squares), x);
            // Finite E and y leave a NaN only where products pass the
            // largest double.
            if (std::isnan(residuals[j])) lowerTo(firstOverflow, j);
        },
        progress);
    return firstOverflow.load();
}

template std::uint64_t fcls_exact_core<double>(const FclsShapes&, const double*, const double*, double*, double*,
                                               PixelScreen&, CallProgress&);

} // namespace kap::unmixing
