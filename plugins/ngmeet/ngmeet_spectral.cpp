/*
 * Finds an orthonormal spectral basis for a pixels x bands cube, then carries cubes into that
 * subspace and back. The constructor chooses the route and sizes the buffers. decompose has to run
 * before project and backProject, which read the k_ and basis_ it sets. On the blocked route each
 * pixel block is reduced to a triangle in factors_, the triangles are merged into slot 0, and its
 * transpose goes to the SVD. On the one-call route project reads the unfolded_ copy left by
 * decompose, so both must be given the same estimate.
 */
#include "ngmeet_spectral.h"

#include "linalg.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <stdexcept>

namespace kap::ngmeet {

namespace {

constexpr std::size_t kBlockPixels = 1024;
constexpr std::size_t kMergeBlock = 32; // the merges' block size; fixed, as it shapes the arithmetic

using linalg::blas_int;

// Runs body(i) for every i in [0, count), one index per task.
template <class Body>
void forEachTask(std::size_t count, const Body& body)
{
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&body](const tbb::blocked_range<std::size_t>& range) {
            // A grain size of 1 allows splitting down to single indices, but auto_partitioner may
            // still hand over a longer range, hence the loop.
            for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::auto_partitioner(), context);
}

// Copies the upper triangle of the n x n leading block of a (leading
// dimension lda) into r (n x n, leading dimension n), zeros below.
template <class T>
void takeTriangle(const T* a, std::size_t lda, std::size_t n, T* r)
{
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t row = 0; row <= c; ++row) r[row + c * n] = a[row + c * lda];
        // geqrf leaves its reflectors below the diagonal. They must not stay in the factor,
        // because decompose transposes the full square of slot 0 and would pass them to the SVD.
        for (std::size_t row = c + 1; row < n; ++row) r[row + c * n] = T(0);
    }
}

} // namespace

// 200 bands give max(1024, 400) = 1024 pixels; the band count decides only above 512, so 600 bands
// give 1200.
std::size_t defaultSpectralBlockPixels(std::size_t bands) { return std::max(kBlockPixels, 2 * bands); }

// One thread's factorisation buffers: a block (up to two blocks' worth of
// rows, the last block taking the remainder), or a merge's T and work.
template <class T>
struct SpectralSteps<T>::Workspaces {
    struct Local {
        AlignedBuffer<T> rows;
        AlignedBuffer<T> tau;
        AlignedBuffer<T> work;
    };
    // The initialiser runs when a thread first calls local(), so a thread that factors and merges
    // nothing allocates no buffers.
    Workspaces(std::size_t rowCount, std::size_t bands, std::size_t length)
        : local([=] {
              Local l;
              l.rows.resize(rowCount * bands);
              l.tau.resize(bands);
              l.work.resize(length);
              return l;
          }),
          workLength(linalg::checkedInt(length, "factorisation workspace"))
    {
    }
    tbb::enumerable_thread_specific<Local> local;
    blas_int workLength;
};

template <class T>
SpectralSteps<T>::SpectralSteps(std::size_t pixels, std::size_t bands, SpectralOptions options)
    : pixels_(pixels), bands_(bands)
{
    // A block is at least as tall as the cube has bands, whatever the options ask for, because
    // takeTriangle reads bands_ rows of it: 300 bands with blockPixels = 100 give blocks of 300.
    blockPixels_ = std::max(options.blockPixels == 0 ? defaultSpectralBlockPixels(bands) : options.blockPixels, bands);
    const bool blocked = options.method == SpectralMethod::blocks && bands > 0 && pixels >= blockPixels_;
    basis_.resize(bands * bands);
    if (!blocked) {
        unfolded_.resize(bands * pixels);
        svd_.reserve(bands, pixels);
        return;
    }
    // The test above guarantees at least one block here, which is what blocked() relies on to tell
    // the routes apart.
    blockCount_ = pixels / blockPixels_;
    factors_ = LargeArray<T>(blockCount_ * bands * bands);
    small_.resize(bands * bands);
    svd_.reserve(bands, bands);
    // The factorisation's work length is asked once, for the tallest matrix,
    // and used for every block and merge: LAPACK picks its path by it.
    const std::size_t tallest = std::max(2 * blockPixels_ - 1, 2 * bands);
    // The last block has at most 2 * blockPixels_ - 1 rows, 2047 for blocks of 1024. The 2 * bands
    // term wins only when blockPixels_ equals bands, and leaves room for a merge's T and work.
    const blas_int rows = linalg::checkedInt(tallest, "block rows");
    const blas_int columns = linalg::checkedInt(bands, "band count");
    T answer = 0;
    // A work length of -1 is a query: geqrf only writes the best length into answer, so the matrix
    // pointers may be null.
    linalg::geqrf(rows, columns, nullptr, rows, nullptr, &answer, -1);
    const std::size_t workLength = std::max(static_cast<std::size_t>(answer), bands);
    workspaces_ = std::make_unique<Workspaces>(tallest, bands, workLength);
}

// Defined here because the unique_ptr needs the complete Workspaces type to delete it.
template <class T>
SpectralSteps<T>::~SpectralSteps() = default;

template <class T>
typename SpectralSteps<T>::Block SpectralSteps<T>::block(std::size_t i) const
{
    if (!blocked()) return {0, pixels_};
    // The last block also takes the remainder: 5000 pixels in blocks of 1024 make 4 blocks, the
    // last starting at 3072 with 1928 pixels.
    const std::size_t first = i * blockPixels_;
    return {first, i + 1 == blockCount_ ? pixels_ - first : blockPixels_};
}

template <class T>
void SpectralSteps<T>::factorBlock(const T* estimate, std::size_t i)
{
    const std::size_t n = bands_;
    const Block b = block(i);
    auto& local = workspaces_->local.local();
    T* rows = local.rows.data();
    // geqrf overwrites its input and project still needs the estimate, so the block's rows are
    // copied, packed to a leading dimension of b.count.
    for (std::size_t c = 0; c < n; ++c)
        std::copy(estimate + c * pixels_ + b.first, estimate + c * pixels_ + b.first + b.count, rows + c * b.count);
    const blas_int m = static_cast<blas_int>(b.count);
    linalg::geqrf(m, static_cast<blas_int>(n), rows, m, local.tau.data(), local.work.data(), workspaces_->workLength);
    takeTriangle(rows, b.count, n, factors_.data() + i * n * n);
}

template <class T>
void SpectralSteps<T>::mergeFactors(std::size_t upperIndex, std::size_t lowerIndex)
{
    // R_upper over R_lower, both triangles: the triangular-pentagonal
    // factorisation works on the two in place and touches only their upper
    // triangles.
    const std::size_t n = bands_;
    // The merged R replaces the upper factor. The lower slot is left with reflectors and is not
    // read again before the next decompose refills it.
    T* upper = factors_.data() + upperIndex * n * n;
    T* lower = factors_.data() + lowerIndex * n * n;
    auto& local = workspaces_->local.local();
    const blas_int nn = static_cast<blas_int>(n);
    // tpqrt accepts no block size above the column count: 8 bands give 8, 200 bands give 32.
    const blas_int nb = static_cast<blas_int>(std::min<std::size_t>(n, kMergeBlock));
    // T and the work array take n * nb values each. The rows buffer holds at least 2 * n * n, and
    // nb <= n, so both fit.
    T* t = local.rows.data();
    linalg::tpqrt(nn, nn, nn, nb, upper, nn, lower, nn, t, nb, t + n * static_cast<std::size_t>(nb));
}

template <class T>
void SpectralSteps<T>::factorTree(const T* estimate, std::size_t first, std::size_t span)
{
    if (span == 1) {
        factorBlock(estimate, first);
        return;
    }
    const std::size_t half = span / 2;
    // The upper half of the span may lie past the last block. With 5 blocks and span 8, (4, 4)
    // narrows down to block 4 alone, while (0, 4) merges 1 into 0, 3 into 2 and 2 into 0; the
    // final merge takes 4 into 0.
    if (first + half >= blockCount_) {
        factorTree(estimate, first, half);
        return;
    }
    // The two halves run as tasks, and the merge follows as soon as both
    // are done, with no wait for the rest of the level. A thread's
    // workspace is never held across the wait.
    tbb::task_group lowerHalf;
    lowerHalf.run([this, estimate, first, half] { factorTree(estimate, first + half, half); });
    factorTree(estimate, first, half);
    // The merge reads both slots, so the spawned half must have finished first.
    lowerHalf.wait();
    mergeFactors(first, first + half);
}

template <class T>
void SpectralSteps<T>::unfold(const T* cube)
{
    T* y = unfolded_.data();
    for (std::size_t q = 0; q < pixels_; ++q)
        for (std::size_t b = 0; b < bands_; ++b) y[b + q * bands_] = cube[q + b * pixels_];
}

template <class T>
void SpectralSteps<T>::decompose(const T* estimate, int k)
{
    // U has only min(bands, pixels) columns, so a larger k would copy past its end.
    if (k < 0 || static_cast<std::size_t>(k) > std::min(bands_, pixels_))
        throw std::invalid_argument("spectral basis: subspace dimension out of range");
    k_ = static_cast<std::size_t>(k);
    if (blocked()) {
        std::size_t span = 1;
        while (span < blockCount_) span *= 2;
        factorTree(estimate, 0, span);
        const T* r = factors_.data();
        T* lowerFactor = small_.data();
        // R is transposed so that the left singular vectors have one entry per band. The copy also
        // keeps the SVD from destroying slot 0.
        for (std::size_t c = 0; c < bands_; ++c)
            for (std::size_t row = 0; row < bands_; ++row) lowerFactor[row + c * bands_] = r[c + row * bands_];
        svd_.decompose(lowerFactor, bands_, bands_);
    } else {
        // The decomposition destroys Y; it is unfolded again for the
        // projection, which reads it transposed.
        unfold(estimate);
        svd_.decompose(unfolded_.data(), bands_, pixels_);
        unfold(estimate);
    }
    // Singular values come in descending order and U is stored by columns, so the k_ leading
    // vectors are simply its first bands_ * k_ values.
    std::copy(svd_.u.data(), svd_.u.data() + bands_ * k_, basis_.data());
}

template <class T>
void SpectralSteps<T>::project(const T* estimate, const T* noisy, T* projectedEstimate, T* projectedNoisy,
                               T* guideImage)
{
    const blas_int ldPixels = linalg::checkedInt(pixels_, "pixel count");
    const blas_int ldBands = linalg::checkedInt(bands_, "band count");
    const blas_int kk = static_cast<blas_int>(k_);
    const T kReal = static_cast<T>(k_);
    auto guide = [&](Block b) {
        for (std::size_t q = b.first; q < b.first + b.count; ++q) {
            T sum = 0;
            for (std::size_t j = 0; j < k_; ++j) sum += projectedEstimate[q + j * pixels_];
            guideImage[q] = sum / kReal;
        }
    };
    if (!blocked()) {
        // Uses the unfolded copy, transposed, in place of the estimate argument, which this route
        // does not read.
        linalg::gemm('T', 'N', ldPixels, kk, ldBands, T(1), unfolded_.data(), ldBands, basis_.data(), ldBands, T(0),
                     projectedEstimate, ldPixels);
        linalg::gemm('N', 'N', ldPixels, kk, ldBands, T(1), noisy, ldPixels, basis_.data(), ldBands, T(0),
                     projectedNoisy, ldPixels);
        guide(block(0));
        return;
    }
    forEachTask(blockCount_, [&](std::size_t i) {
        const Block b = block(i);
        const blas_int m = static_cast<blas_int>(b.count);
        // Offsetting by b.first while keeping the full leading dimension selects the block's rows
        // in place. Tasks therefore write disjoint rows of the shared outputs.
        linalg::gemm('N', 'N', m, kk, ldBands, T(1), estimate + b.first, ldPixels, basis_.data(), ldBands, T(0),
                     projectedEstimate + b.first, ldPixels);
        linalg::gemm('N', 'N', m, kk, ldBands, T(1), noisy + b.first, ldPixels, basis_.data(), ldBands, T(0),
                     projectedNoisy + b.first, ldPixels);
        // Must follow the first product in the same task, since it averages the rows just written:
        // projected values 1, 2 and 6 give a guide value of 3.
        guide(b);
    });
}

template <class T>
void SpectralSteps<T>::backProject(const T* projectedEstimate, const T* noisy, bool blend, T* output) const
{
    const blas_int ldPixels = linalg::checkedInt(pixels_, "pixel count");
    const blas_int ldBands = linalg::checkedInt(bands_, "band count");
    const blas_int kk = static_cast<blas_int>(k_);
    const T keep = static_cast<T>(0.9);
    const T restore = static_cast<T>(0.1);
    auto blendBlock = [&](Block b) {
        if (!blend) return;
        for (std::size_t band = 0; band < bands_; ++band)
            for (std::size_t q = b.first; q < b.first + b.count; ++q) {
                const std::size_t v = q + band * pixels_;
                // Runs after the product, which overwrites output. A rebuilt value of 100 and a
                // noisy one of 120 give 90 + 12 = 102.
                output[v] = output[v] * keep + noisy[v] * restore;
            }
    };
    const std::size_t tasks = blocked() ? blockCount_ : 1;
    auto backProjectBlock = [&](std::size_t i) {
        const Block b = block(i);
        linalg::gemm('N', 'T', static_cast<blas_int>(b.count), ldBands, kk, T(1), projectedEstimate + b.first, ldPixels,
                     basis_.data(), ldBands, T(0), output + b.first, ldPixels);
        blendBlock(b);
    };
    if (tasks == 1)
        backProjectBlock(0);
    else
        forEachTask(tasks, backProjectBlock);
}

template class SpectralSteps<float>;
template class SpectralSteps<double>;

} // namespace kap::ngmeet
