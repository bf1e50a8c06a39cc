// The spectral steps of one iteration: the subspace basis (the leading left
// singular vectors of the current estimate unfolded as bands x pixels), the
// projections of the estimate and of the noisy cube on it with the guide
// image, and the back-projection blended with the noisy cube.
//
// Two ways to the same mathematics:
// - in one call each (the reference): the estimate unfolded into Y, one SVD
//   of the whole bands x pixels matrix and products over the whole cube, all
//   on the calling thread;
// - in blocks of pixels, one block per task: the cube read as a pixels x
//   bands matrix A = Y^T is factored block by block (A_i = Q_i R_i), the
//   R factors are merged pairwise in a fixed tree into the R of all of A,
//   and the small bands x bands matrix R^T is decomposed. Y = R^T Q^T with Q
//   orthonormal, so U is that of R^T. LAPACK's own route for a wide matrix
//   is the same (an LQ factorisation, then the SVD of L = R^T, up to the
//   signs of its columns, which do not change U), done sequentially. The
//   products are taken block by block.
// Blocks depend on the cube's size only, so the blocked result is the same
// for every number of threads; it agrees with the one-call result to
// rounding.
#pragma once

#include "aligned_buffer.h"
#include "large_array.h"
#include "ngmeet_svd.h"

#include <cstddef>
#include <memory>

namespace kap::ngmeet {

enum class SpectralMethod { blocks, oneCall };

struct SpectralOptions {
    SpectralMethod method = SpectralMethod::blocks;
    std::size_t blockPixels = 0; // pixels per block; 0 picks from the band count
};

// Pixels per block by default: enough blocks for every core on a typical
// scene, each tall enough (at least two bands' worth) for its factor to be
// full and for the merge of two factors to cost little beside a block's.
std::size_t defaultSpectralBlockPixels(std::size_t bands);

template <class T>
class SpectralSteps {
public:
    // The buffers of the method for cubes of pixels x bands. A cube with
    // fewer pixels than one block, or with fewer pixels than bands, takes
    // the one-call route whatever the options say.
    SpectralSteps(std::size_t pixels, std::size_t bands, SpectralOptions options);
    ~SpectralSteps();
    SpectralSteps(const SpectralSteps&) = delete;
    SpectralSteps& operator=(const SpectralSteps&) = delete;

    bool blocked() const { return blockCount_ > 0; }

    // basis() = the first k left singular vectors of the estimate (a
    // pixels x bands cube), bands x k with leading dimension bands.
    void decompose(const T* estimate, int k);
    const T* basis() const { return basis_.data(); }

    // projectedEstimate = estimate x basis and projectedNoisy = noisy x basis
    // (pixels x k each), guideImage = the mean of projectedEstimate over its
    // k bands, added in increasing band order.
    void project(const T* estimate, const T* noisy, T* projectedEstimate, T* projectedNoisy, T* guideImage);

    // output = projectedEstimate x basis^T, then, when `blend`, output =
    // output x 0.9 + noisy x 0.1 (nearest values of T).
    void backProject(const T* projectedEstimate, const T* noisy, bool blend, T* output) const;

private:
    struct Block {
        std::size_t first;
        std::size_t count;
    };
    struct Workspaces;

    Block block(std::size_t i) const;
    void factorBlock(const T* estimate, std::size_t i);
    void mergeFactors(std::size_t upperIndex, std::size_t lowerIndex);
    // The R of blocks [first, first + span) (those that exist) into factor
    // `first`, span a power of two: factor i absorbs factor i + s for
    // s = 1, 2, 4, ... while i is a multiple of 2 s, so the pairs and their
    // order depend on the block count only.
    void factorTree(const T* estimate, std::size_t first, std::size_t span);
    void unfold(const T* cube);

    std::size_t pixels_;
    std::size_t bands_;
    std::size_t blockPixels_ = 0;
    std::size_t blockCount_ = 0; // 0 on the one-call route
    std::size_t k_ = 0;
    AlignedBuffer<T> basis_;
    SvdWorkspace<T> svd_;
    AlignedBuffer<T> unfolded_; // one-call route: Y, bands x pixels
    LargeArray<T> factors_;     // blocked route: one bands x bands R per block, each written in full by its task
    AlignedBuffer<T> small_;    // blocked route: R^T of the whole cube
    std::unique_ptr<Workspaces> workspaces_;
};

} // namespace kap::ngmeet
