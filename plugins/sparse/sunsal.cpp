#include "sunsal.h"

#include "kap_stop_meter.h"
#include "linalg.h"
#include "regularised_inverse.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace kap::sparse {

namespace {

// The non-negative part, with +0 for -0 and for NaN.
template <class T>
T positivePart(T v)
{
    return v > T(0) ? v : T(0);
}

// One thread's arrays for a block, allocated once and reused for every block
// the thread takes.
template <class T>
struct BlockWorkspace {
    BlockWorkspace(std::uint64_t library, std::uint64_t scratchSize, const CallProgress* progress)
        : base(library * kBlockPixels), product(library * kBlockPixels), z(library * kBlockPixels),
          d(library * kBlockPixels), v(library * kBlockPixels), scratch(scratchSize), pixel(kBlockPixels),
          dual(kBlockPixels), meter(progress)
    {
    }
    std::vector<T> base;    // P A^T y of every pixel
    std::vector<T> product; // mu P (z + d), then x
    std::vector<T> z, d, v; // v = z + d, the next product's input
    std::vector<T> scratch;
    std::vector<std::uint64_t> pixel; // the block's pixel in each column still running
    std::vector<T> dual;              // ||z_k - z_{k-1}|| of every running column
    StopMeter meter;
};

template <class T>
class BlockSolver {
public:
    BlockSolver(const SparseShapes& shapes, const T* A, const SunsalSettings& settings, T mu)
        : shapes_(shapes), A_(A), settings_(settings), mu_(mu), tau_(static_cast<T>(settings.lambda) / mu),
          inverse_(shapes.bands, shapes.library, A, mu)
    {
    }

    std::uint64_t scratchValues() const { return inverse_.scratchValues(kBlockPixels); }

    // Pixels first .. first + n - 1 of Y into X and residuals.
    void solve(std::uint64_t first, std::uint64_t n, const T* Y, T* X, T* residuals, BlockWorkspace<T>& w) const
    {
        const std::uint64_t m = shapes_.library;
        const auto L = linalg::checkedInt(shapes_.bands, "bands");
        const auto cols = linalg::checkedInt(n, "pixels");
        const auto rows = linalg::checkedInt(m, "library");
        // base = P A^T y, and the first x, z and v from it.
        linalg::gemm('T', 'N', rows, cols, L, T(1), A_, L, Y + shapes_.bands * first, L, T(0), w.product.data(), rows);
        inverse_.apply(T(1), w.product.data(), n, w.base.data(), w.scratch.data());
        for (std::uint64_t j = 0; j < n; ++j) {
            T* x = w.product.data() + m * j;
            std::copy(w.base.data() + m * j, w.base.data() + m * (j + 1), x);
            projectOntoPlane(x);
            T* z = w.z.data() + m * j;
            T* d = w.d.data() + m * j;
            T* v = w.v.data() + m * j;
            T change = T(0);
            for (std::uint64_t i = 0; i < m; ++i) {
                d[i] = T(0);
                z[i] = positivePart(x[i] - tau_);
                change += (z[i] - x[i]) * (z[i] - x[i]); // z_0 = x_0
                v[i] = z[i];
            }
            w.dual[j] = std::sqrt(change);
            w.pixel[j] = first + j;
        }
        const T tolerance = static_cast<T>(settings_.tolerance);
        // The running pixels keep the first `left` columns: a pixel that
        // stops hands its column to the last running one, so that the
        // products shrink with them instead of staying at the slowest
        // pixel's width.
        std::uint64_t left = n;
        for (std::uint64_t k = 1; k <= settings_.maxIterations && left > 0; ++k) {
            w.meter.spend(inverse_.costPerColumn() * left);
            inverse_.apply(mu_, w.v.data(), left, w.product.data(), w.scratch.data());
            for (std::uint64_t j = 0; j < left;) {
                T* x = w.product.data() + m * j;
                const T* base = w.base.data() + m * j;
                T* z = w.z.data() + m * j;
                T* d = w.d.data() + m * j;
                for (std::uint64_t i = 0; i < m; ++i) x[i] += base[i];
                projectOntoPlane(x);
                T primal = T(0);
                for (std::uint64_t i = 0; i < m; ++i) {
                    const T gap = x[i] - z[i];
                    primal += gap * gap;
                    d[i] -= gap;
                }
                primal = std::sqrt(primal);
                const bool last = k == settings_.maxIterations;
                if ((primal <= tolerance && w.dual[j] <= tolerance) || last) {
                    finish(w.pixel[j], z, primal, w.dual[j], k, X, residuals);
                    --left;
                    if (j != left) moveColumn(left, j, w);
                    continue; // the column moved in is this iteration's too
                }
                T* v = w.v.data() + m * j;
                T change = T(0);
                for (std::uint64_t i = 0; i < m; ++i) {
                    const T next = positivePart(x[i] - d[i] - tau_);
                    change += (next - z[i]) * (next - z[i]);
                    z[i] = next;
                    v[i] = next + d[i];
                }
                w.dual[j] = std::sqrt(change);
                ++j;
            }
        }
        // No iterations asked for: the first z is the answer.
        for (std::uint64_t j = 0; j < left; ++j)
            finish(w.pixel[j], w.z.data() + m * j, std::numeric_limits<T>::quiet_NaN(), w.dual[j], 0, X, residuals);
    }

private:
    // Column `from` of every per-column array into column `to`.
    void moveColumn(std::uint64_t from, std::uint64_t to, BlockWorkspace<T>& w) const
    {
        const std::uint64_t m = shapes_.library;
        for (std::vector<T>* values : {&w.base, &w.product, &w.z, &w.d, &w.v})
            std::copy(values->data() + m * from, values->data() + m * (from + 1), values->data() + m * to);
        w.pixel[to] = w.pixel[from];
        w.dual[to] = w.dual[from];
    }

    void projectOntoPlane(T* x) const
    {
        if (!settings_.sumToOne) return;
        const std::uint64_t m = shapes_.library;
        T sum = T(0);
        for (std::uint64_t i = 0; i < m; ++i) sum += x[i];
        const T step = (T(1) - sum) / inverse_.total();
        const std::vector<T>& s = inverse_.rowSums();
        for (std::uint64_t i = 0; i < m; ++i) x[i] += s[i] * step;
    }

    void finish(std::uint64_t pixel, const T* z, T primal, T dual, std::uint64_t iterations, T* X, T* residuals) const
    {
        std::copy(z, z + shapes_.library, X + shapes_.library * pixel);
        residuals[3 * pixel] = primal;
        residuals[3 * pixel + 1] = dual;
        residuals[3 * pixel + 2] = static_cast<T>(iterations);
    }

    SparseShapes shapes_;
    const T* A_;
    SunsalSettings settings_;
    T mu_;
    T tau_;
    RegularisedInverse<T> inverse_;
};

} // namespace

template <class T>
T sunsalPenalty(const SparseShapes& shapes, const T* A)
{
    T squares = T(0);
    for (std::uint64_t i = 0; i < shapes.bands * shapes.library; ++i) squares += A[i] * A[i];
    const T mean = squares / static_cast<T>(shapes.library);
    return mean > T(0) ? T(0.01) * mean : T(1);
}

template <class T>
void sunsal_core(const SparseShapes& shapes, const T* A, const T* Y, const SunsalSettings& settings, T* X,
                 T* residuals, CallProgress& progress)
{
    static_assert(std::is_floating_point_v<T>, "sparse unmixing works in floating point");
    if (shapes.pixels == 0 || shapes.library == 0) return;
    const BlockSolver<T> solver(shapes, A, settings, sunsalPenalty(shapes, A));
    const std::uint64_t blocks = (shapes.pixels + kBlockPixels - 1) / kBlockPixels;
    tbb::enumerable_thread_specific<BlockWorkspace<T>> workspaces(shapes.library, solver.scratchValues(), &progress);
    tbb::task_group_context context;
    // A block is the unit of work (grain 1, one block a task): blocks
    // converge at different speeds, and any split gives the same bits.
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, blocks, 1),
        [&](const tbb::blocked_range<std::uint64_t>& range) {
            for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
                if (progress.cancelOnStop(context)) return;
                const std::uint64_t first = b * kBlockPixels;
                const std::uint64_t n = std::min(kBlockPixels, shapes.pixels - first);
                solver.solve(first, n, Y, X, residuals, workspaces.local());
                progress.advance(n);
            }
        },
        tbb::simple_partitioner(), context);
    CallProgress::throwIfCancelled(context);
}

template double sunsalPenalty<double>(const SparseShapes&, const double*);
template void sunsal_core<double>(const SparseShapes&, const double*, const double*, const SunsalSettings&, double*,
                                  double*, CallProgress&);

} // namespace kap::sparse
