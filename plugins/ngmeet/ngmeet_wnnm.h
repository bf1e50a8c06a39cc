// Weighted nuclear-norm minimisation of one centred group matrix.
//
// The group matrix (one column per similar patch) is decomposed by an SVD;
// each singular value S is replaced by the non-negative root x of
// x^2 - (S - eps) x + (C - eps S) = 0, i.e. S shrunk by the weight
// C / (x + eps) with C = 2 sqrt(N) c s^2 (N patches, noise level s), and
// values without a real positive root are dropped (S. Gu, L. Zhang, W. Zuo,
// X. Feng, "Weighted Nuclear Norm Minimization with Application to Image
// Denoising", CVPR 2014). The matrix is rebuilt from the survivors.
#pragma once

#include "aligned_buffer.h"
#include "ngmeet_svd.h"

#include <cstddef>

namespace kap::ngmeet {

struct GroupShape {
    int rows = 0;    // M, the patch length
    int columns = 0; // N, the number of patches
};

// Shrinks `count` singular values in descending order; writes the
// survivors' new values from shrunk[0] on and returns how many survived.
template <class T>
int shrinkSingularValues(const T* singularValues, int count, T weight, T eps, T* shrunk);

// Everything one shrinkage needs, sized for matrices up to M x N and reused
// across calls (the point is to allocate once per task, not per group).
template <class T>
struct WnnmWorkspace {
    WnnmWorkspace() = default;
    explicit WnnmWorkspace(GroupShape largest) { reserve(largest); }
    void reserve(GroupShape largest);

    SvdWorkspace<T> svd;
    AlignedBuffer<T> shrunk;
};

// Y (M x N, destroyed) -> X (M x N): the shrinkage with weight constant c
// and noise level s. Needs M >= 1 and N >= 1.
template <class T>
void wnnm(T* y, T c, T s, GroupShape size, T* x, WnnmWorkspace<T>& workspace);

// The same with a workspace of its own.
// Callers rely on these spellings; do not rename them.
void wnnmSingle(float* y, float c, float s, GroupShape size, float* x);
void wnnmDouble(double* y, double c, double s, GroupShape size, double* x);

} // namespace kap::ngmeet
