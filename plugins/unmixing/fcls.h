// Fully constrained least-squares abundances (FCLS) of one pixel.
//
// For an L x p endmember matrix E and a pixel y the abundances g minimise
// ||E g - y|| subject to sum(g) = 1 and g >= 0. The solver eliminates
// endmembers (D. C. Heinz, C.-I Chang, "Fully constrained least squares
// linear spectral mixture analysis", IEEE TGRS 39(3), 2001): over the
// current set it takes the unconstrained solution a (pivoted QR, see
// mldivide_qr.h) and corrects it onto the sum-to-one plane along
// s = (E^T E)^-1 1, g = a - s (sum(a) - 1) / sum(s). While some g_i is
// negative it drops the one whose g_i / s_i is largest in magnitude (the
// lowest position on ties) and solves again; a dropped endmember never
// returns and its abundance is 0. With one endmember left the abundance is 1.
#pragma once

#include "fcls_subset_cache.h"
#include "kap_progress.h"
#include "kap_stop_meter.h"
#include "mldivide_qr.h"

#include <cstdint>
#include <vector>

namespace kap::unmixing {

// Rows and columns of a column-major matrix.
struct MatrixShape {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// The two shapes the parallel driver works with: the pixel matrix Y (L x N)
// and the endmember matrix E (L x p).
struct FclsShapes {
    MatrixShape pixels;
    MatrixShape endmembers;
};

// The solver for one endmember matrix, with the working arrays of a pixel
// solve allocated once and reused for every pixel it is given. The set of
// all endmembers is the same for every pixel, so its factorisation and
// sum-to-one direction are computed once at construction; later sets are
// taken from `subsets` when one is given (shared by all copies) and
// factorised for the pixel otherwise. A copy is independent apart from the
// shared cache: one copy per thread.
class FclsSolver {
public:
    // E: dimsE.rows x dimsE.cols doubles, read for the solver's lifetime;
    // p: the endmember count (the columns of E) as a double.
    FclsSolver(const MatrixShape& dimsE, const double* E, double p, SubsetCache* subsets = nullptr);

    // y: the L values of one pixel. Writes the abundance of every endmember
    // that is kept to abundances[endmember]; entries of dropped endmembers
    // are left as they are (the caller zeroes them). When `dropped` is given
    // it receives the dropped endmembers in the order they left.
    void unmix(const double* y, double* abundances, std::vector<int>* dropped = nullptr);

    std::uint64_t endmemberCount() const { return count_; }

    // Every later unmix charges its solves to a meter of this copy's own on
    // `progress`, and throws kap::Interrupted when the caller asks for a stop.
    void checkStopsWith(const CallProgress* progress) { meter_ = StopMeter(progress); }

private:
    void solveWith(const SubsetFactors& factors, const double* y);
    void solveCurrentSet(const double* y);
    void factorCurrentSet(SubsetFactors& into);
    std::uint64_t memberBits() const;
    // Divides every negative g_i by s_i, and returns the position whose
    // quotient is furthest out, or -1 when none is negative.
    std::int64_t scaleNegativesAndPickDrop();
    void drop(std::int64_t position);

    std::uint64_t bands_;
    std::uint64_t count_;
    const double* endmembers_;
    SubsetCache* subsets_;

    SubsetFactors full_;
    SubsetFactors own_; // a subset's factors when no shared ones are to be had
    std::vector<int> members_;
    std::uint64_t k_ = 0;
    bool fullSet_ = true;
    // The subset held (0 for none): the shared entry's factors, or own_
    // when heldShared_ is null.
    std::uint64_t heldSubset_ = 0;
    const SubsetFactors* heldShared_ = nullptr;
    std::vector<double> current_;    // E restricted to members_, L x k, while a subset is factorised
    std::vector<double> transposed_; // k x L
    std::vector<double> gram_;       // k x k
    std::vector<linalg::blas_int> pivots_;
    std::vector<double> rhs_; // L values, the solves' scratch
    std::vector<double> a_;
    std::vector<double> g_;
    const double* sCurrent_ = nullptr;
    double sumS_ = 0.0;
    StopMeter meter_;
};

// The FCLS abundances of pixel j (column j of the dimsY.rows x dimsY.cols
// matrix Y; dimsY.rows must equal dimsE.rows and j be below dimsY.cols),
// written into column j of the p x N matrix out; entries of dropped
// endmembers are not written.
void fcls(const MatrixShape& dimsY, const MatrixShape& dimsE, const double* E, double p, std::uint64_t j,
          const double* Y, double* out);

// fcls for every pixel of Y, pixels spread over the TBB worker threads.
// out (p x N) must be zero-filled; each pixel's result is independent of
// how the pixels are split between threads. Reports pixels done to
// `progress` and throws kap::Interrupted, with out partly written, when it
// asks the call to stop.
// Callers rely on this spelling; do not rename it.
template <class T>
void fcls_core(const FclsShapes& shapes, const T* E, double p, const T* Y, T* out,
               CallProgress& progress = CallProgress::none());

class PixelScreen;

// fcls_core with every pixel first shown to `screen` (pixel_screen.h): one
// it refuses is not solved and keeps its zeros, one without data gets NaN
// abundances.
template <class T>
void fcls_screened_core(const FclsShapes& shapes, const T* E, double p, const T* Y, T* out, PixelScreen& screen,
                        CallProgress& progress = CallProgress::none());

} // namespace kap::unmixing
