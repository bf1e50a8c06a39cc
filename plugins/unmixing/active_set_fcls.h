// The exact fully constrained least-squares abundances of one pixel.
//
// For an L x p endmember matrix E and a pixel y, the abundances x minimise
// ||E x - y||^2 subject to x >= 0 and sum(x) = 1. The elimination rule of
// fcls.h reaches this optimum for most pixels but not for all, since an
// endmember it drops never returns. Here its answer is only the starting
// point: when that point already meets the optimality conditions to
// rounding it is kept, and otherwise a primal active-set method (J. Nocedal,
// S. J. Wright, "Numerical Optimization", 2nd ed., 2006, algorithm 16.3)
// walks from it, dropping an endmember whose abundance would turn negative
// and re-admitting one whose multiplier is negative, until none is left.
//
// On a working set W (the endmembers allowed to be non-zero) with lowest
// member r, the sum constraint is eliminated by x_r = 1 - sum of the others:
// the others solve the unconstrained problem
//     min || [E_w - E_r]_{w in W, w != r} z - (y - E_r) ||,
// by column-pivoted QR cut at the numerical rank (mldivide_qr.h). Working on
// E itself rather than on E^T E keeps the accuracy of ill-conditioned sets.
//
// Optimality is measured by the KKT residual
//     max( max_i x_i (g_i - min_k g_k) / scale, max_i -x_i, |sum(x) - 1| ),
// g = E^T (E x - y) being the gradient and scale = c (c + ||y||), with c
// the largest column norm of E, a bound on the size of its rounding errors; it is 0 exactly at the optimum
// (every endmember in use has the smallest gradient, the others none
// smaller), and about 1e-16 to 1e-13 for an optimum computed in double
// precision. Summed over i, the first term bounds how far the objective is
// from its minimum (in units of scale).
//
// Affinely dependent endmembers (E_i - E_0 of numerical rank below p - 1, as
// the pivoted QR cuts it) make the optimum non-unique. Every pixel is then
// walked from the starting point, and the answer is the basic solution of
// the final working set: the columns that its pivoted QR puts beyond the
// numerical rank get abundance 0 (of two equal endmembers, one gets all).
// It depends on the data only, never on threads or on the other pixels.
#pragma once

#include "fcls.h"
#include "fcls_subset_cache.h"
#include "mldivide_qr.h"
#include "pixel_screen.h"

#include <cstdint>
#include <vector>

namespace kap::unmixing {

// A residual at or below this counts as optimal: the starting point is kept
// and no further endmember is admitted for a smaller improvement.
inline constexpr double kOptimalResidual = 1e-13;

class ActiveSetFcls {
public:
    // E: dimsE.rows x dimsE.cols doubles, read for the solver's lifetime.
    // The caches, when given, are shared by all copies: `eliminationSubsets`
    // for the starting point, `reducedSubsets` for the working sets.
    ActiveSetFcls(const MatrixShape& dimsE, const double* E, SubsetCache* eliminationSubsets = nullptr,
                  SubsetCache* reducedSubsets = nullptr);

    // Writes the p abundances of the pixel y (L values, of norm yNorm) and
    // returns its KKT residual.
    double unmix(const double* y, double yNorm, double* abundances);

    std::uint64_t endmemberCount() const { return count_; }

    // Later unmix calls check for a stop as they work (see FclsSolver).
    void checkStopsWith(const CallProgress* progress)
    {
        meter_ = StopMeter(progress);
        elimination_.checkStopsWith(progress);
    }

private:
    double measure();
    void startFromBestVertex(const double* y);
    void walk(const double* y);
    void solveOnWorkingSet(const double* y);
    const PivotedQr& workingSetFactors(std::uint64_t k);
    void factorWorkingSet(PivotedQr& into, std::uint64_t k);

    std::uint64_t bands_;
    std::uint64_t count_;
    const double* endmembers_;
    double maxColumnNorm_ = 0.0;
    bool affinelyDependent_ = false;
    FclsSolver elimination_;
    SubsetCache* subsets_;

    PivotedQr own_; // a working set's factors when no shared ones are to be had
    std::vector<int> ownMembers_;
    std::uint64_t heldBits_ = 0;
    const SubsetFactors* heldShared_ = nullptr;

    std::vector<char> free_; // the working set, one flag per endmember
    std::vector<int> members_;
    std::vector<double> x_;
    std::vector<double> target_;
    std::vector<double> gradient_;
    std::vector<double> z_;
    std::vector<double> differences_; // L x (k - 1), while a working set is factorised
    std::vector<double> rhs_;
    std::vector<double> scratch_;
    std::vector<double> gram_;        // E^T E
    std::vector<double> projections_; // E^T y
    double scale_ = 0.0;
    StopMeter meter_;
};

// The first column of E (dimsE.rows x dimsE.cols) whose sum of squares
// overflows, or dimsE.cols when none does. The solver measures every pixel
// with E^T E; past the largest double it holds infinities, and the walk
// from them ends off the simplex with a NaN residual.
std::uint64_t firstOverflowingEndmember(const MatrixShape& dimsE, const double* E);

// The exact abundances (p x N, zero-filled on entry) and KKT residuals (N)
// of every pixel of Y, pixels spread over the TBB worker threads; each
// pixel's result is independent of the split. Every pixel is first shown to
// `screen`: one it refuses is not solved, one without data gets NaN
// abundances; either gets a NaN residual. Returns the first pixel whose
// products with E overflow the doubles (it gets a NaN residual too), or N
// when none does. Reports pixels done to `progress` and throws
// kap::Interrupted when it asks the call to stop.
template <class T>
std::uint64_t fcls_exact_core(const FclsShapes& shapes, const T* E, const T* Y, T* abundances, T* residuals,
                              PixelScreen& screen, CallProgress& progress = CallProgress::none());

} // namespace kap::unmixing
