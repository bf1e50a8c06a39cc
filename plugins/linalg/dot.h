// Dot product over four interleaved partial sums combined in a fixed order:
// the compiler can vectorise it without reassociating anything, and the
// result is the same on every machine and for every caller.
#pragma once

#include "fortran_lapack.h"

namespace kap::linalg {

// sum over j < n of x[j] y[j]; element j goes to partial sum j mod 4, and
// the sums are combined as (s0 + s1) + (s2 + s3). Always inlined: a call
// costs as much as the product of a short column.
template <class T>
[[gnu::always_inline]] inline T dot(blas_int n, const T* __restrict x, const T* __restrict y)
{
    T lane[4] = {T(0), T(0), T(0), T(0)};
    blas_int j = 0;
    for (; j + 3 < n; j += 4)
        for (int l = 0; l < 4; ++l) lane[l] += x[j + l] * y[j + l];
    for (int l = 0; j < n; ++j, ++l) lane[l] += x[j] * y[j];
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

} // namespace kap::linalg
