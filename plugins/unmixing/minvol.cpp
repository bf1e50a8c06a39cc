#include "minvol.h"

#include "linalg.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kap::unmixing {
namespace {

using linalg::blas_int;

// Sums over the pixels are kept per block, at most kMaxBlocks of them, so the
// partial Gram matrices stay a bounded multiple of bands^2; a block is
// converted and centred kChunk pixels at a time into a buffer of each thread.
constexpr std::uint64_t kMaxBlocks = 64;
constexpr std::uint64_t kMinBlock = 1024;
constexpr std::uint64_t kChunk = 512;
// ADMM steps per outer step, and the quadratic weights of the subproblem:
// lambda keeps it strictly convex, mu * N / p is the penalty on Z = Q X.
constexpr int kInnerSteps = 4;
constexpr double kLambda = 1e-6;
constexpr double kMuPerPixel = 1000.0;
constexpr int kHalvings = 10;
// A principal direction whose variance is below this part of the largest
// carries nothing but rounding.
constexpr double kRankFloor = 1e-12;

struct Blocks {
    std::uint64_t size;
    std::uint64_t count;
    std::uint64_t pixels;
    std::uint64_t begin(std::uint64_t b) const { return b * size; }
    std::uint64_t end(std::uint64_t b) const { return std::min(pixels, (b + 1) * size); }
};

Blocks blocksFor(std::uint64_t pixels)
{
    const std::uint64_t size = std::max(kMinBlock, (pixels + kMaxBlocks - 1) / kMaxBlocks);
    return {size, (pixels + size - 1) / size, pixels};
}

// body(b) for every block, blocks as the unit of work; stops between blocks
// when the caller asks.
template <class Body>
void forEachBlock(const Blocks& blocks, CallProgress& progress, Body&& body)
{
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, blocks.count, 1),
        [&](const tbb::blocked_range<std::uint64_t>& range) {
            if (progress.cancelOnStop(context)) return;
            for (std::uint64_t b = range.begin(); b != range.end(); ++b) body(b);
        },
        tbb::simple_partitioner(), context);
    CallProgress::throwIfCancelled(context);
}

// out = sum over blocks, in block order, of the `width` values at partials + b * width.
void addBlocks(const std::vector<double>& partials, std::uint64_t count, std::uint64_t width, double* out)
{
    std::fill(out, out + width, 0.0);
    for (std::uint64_t b = 0; b < count; ++b)
        for (std::uint64_t i = 0; i < width; ++i) out[i] += partials[b * width + i];
}

// The inverse of the n x n matrix a and log |det a|; false when a is singular.
bool invert(int n, const double* a, double* inverse, double& logAbsDet)
{
    std::vector<double> lu(a, a + n * n);
    std::vector<blas_int> pivots(n);
    std::fill(inverse, inverse + n * n, 0.0);
    for (int i = 0; i < n; ++i) inverse[i + n * i] = 1.0;
    if (linalg::gesv(n, n, lu.data(), n, pivots.data(), inverse, n) != 0) return false;
    logAbsDet = 0.0;
    for (int i = 0; i < n; ++i) logAbsDet += std::log(std::abs(lu[i + n * i]));
    return std::isfinite(logAbsDet);
}

// c = a * b for n x n column-major matrices.
void multiply(int n, const double* a, const double* b, double* c)
{
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += a[i + n * k] * b[k + n * j];
            c[i + n * j] = sum;
        }
}

// The pixels' p coordinates and what maps them back to spectra.
struct Subspace {
    int p = 1;
    std::vector<double> mean;   // bands
    std::vector<double> basis;  // bands x (p - 1), the principal directions
    std::vector<double> scale;  // p - 1 standard deviations
    std::vector<double> coords; // p x N
};

template <class T>
class Reducer {
public:
    Reducer(const T* Y, std::uint64_t bands, const Blocks& blocks, CallProgress& progress)
        : Y_(Y), bands_(bands), blocks_(blocks), progress_(progress),
          buffers_([bands] { return std::vector<double>(bands * kChunk); })
    {
    }

    Subspace reduce(int p)
    {
        Subspace s;
        s.p = p;
        s.mean = mean();
        if (p > 1) principalDirections(s);
        project(s);
        return s;
    }

private:
    std::vector<double> mean()
    {
        std::vector<double> partials(blocks_.count * bands_, 0.0);
        forEachBlock(blocks_, progress_, [&](std::uint64_t b) {
            double* sum = partials.data() + b * bands_;
            for (std::uint64_t j = blocks_.begin(b); j < blocks_.end(b); ++j) {
                const T* y = Y_ + bands_ * j;
                for (std::uint64_t i = 0; i < bands_; ++i) sum[i] += static_cast<double>(y[i]);
            }
        });
        std::vector<double> m(bands_);
        addBlocks(partials, blocks_.count, bands_, m.data());
        for (double& v : m) v /= static_cast<double>(blocks_.pixels);
        return m;
    }

    // Pixels j0..j1 minus the mean into the calling thread's buffer.
    double* centred(const std::vector<double>& m, std::uint64_t j0, std::uint64_t j1)
    {
        double* out = buffers_.local().data();
        for (std::uint64_t j = j0; j < j1; ++j) {
            const T* y = Y_ + bands_ * j;
            double* o = out + bands_ * (j - j0);
            for (std::uint64_t i = 0; i < bands_; ++i) o[i] = static_cast<double>(y[i]) - m[i];
        }
        return out;
    }

    void principalDirections(Subspace& s)
    {
        const blas_int L = linalg::checkedInt(bands_, "bands");
        const std::uint64_t square = bands_ * bands_;
        std::vector<double> partials(blocks_.count * square, 0.0);
        forEachBlock(blocks_, progress_, [&](std::uint64_t b) {
            for (std::uint64_t j0 = blocks_.begin(b); j0 < blocks_.end(b); j0 += kChunk) {
                const std::uint64_t j1 = std::min(blocks_.end(b), j0 + kChunk);
                const double* c = centred(s.mean, j0, j1);
                const auto n = static_cast<blas_int>(j1 - j0);
                linalg::gemm('N', 'T', L, L, n, 1.0, c, L, c, L, 1.0, partials.data() + b * square, L);
            }
        });
        std::vector<double> gram(square);
        addBlocks(partials, blocks_.count, square, gram.data());
        for (double& v : gram) v /= static_cast<double>(blocks_.pixels);

        // The Gram matrix is symmetric and semi-definite: its singular
        // vectors are its eigenvectors, its singular values the variances.
        std::vector<double> values(bands_), u(square), vt(square);
        std::vector<blas_int> iwork(8 * bands_);
        double query = 0.0;
        linalg::gesdd('S', L, L, gram.data(), L, values.data(), u.data(), L, vt.data(), L, &query, -1, iwork.data());
        std::vector<double> work(static_cast<std::size_t>(query) + 1);
        const blas_int info = linalg::gesdd('S', L, L, gram.data(), L, values.data(), u.data(), L, vt.data(), L,
                                            work.data(), static_cast<blas_int>(work.size()), iwork.data());
        if (info != 0) throw std::runtime_error("the SVD of the pixels' covariance did not converge");
        const int directions = s.p - 1;
        int spanned = 0;
        while (spanned < directions && values[spanned] > kRankFloor * values[0] && values[spanned] > 0.0) ++spanned;
        if (spanned < directions) throw MinVolDegenerate{spanned};
        s.basis.assign(u.begin(), u.begin() + bands_ * directions);
        s.scale.resize(directions);
        for (int k = 0; k < directions; ++k) {
            s.scale[k] = std::sqrt(values[k]);
            // A sign for each direction that does not depend on the library:
            // its entry of largest magnitude (the first of equals) positive.
            double* v = s.basis.data() + bands_ * k;
            std::uint64_t largest = 0;
            for (std::uint64_t i = 1; i < bands_; ++i)
                if (std::abs(v[i]) > std::abs(v[largest])) largest = i;
            if (v[largest] < 0.0)
                for (std::uint64_t i = 0; i < bands_; ++i) v[i] = -v[i];
        }
    }

    void project(Subspace& s)
    {
        const int p = s.p;
        const int directions = p - 1;
        s.coords.assign(static_cast<std::size_t>(p) * blocks_.pixels, 1.0);
        if (directions == 0) return;
        const blas_int L = linalg::checkedInt(bands_, "bands");
        tbb::enumerable_thread_specific<std::vector<double>> reduced(
            [directions] { return std::vector<double>(directions * kChunk); });
        forEachBlock(blocks_, progress_, [&](std::uint64_t b) {
            double* r = reduced.local().data();
            for (std::uint64_t j0 = blocks_.begin(b); j0 < blocks_.end(b); j0 += kChunk) {
                const std::uint64_t j1 = std::min(blocks_.end(b), j0 + kChunk);
                const double* c = centred(s.mean, j0, j1);
                const auto n = static_cast<blas_int>(j1 - j0);
                linalg::gemm('T', 'N', directions, n, L, 1.0, s.basis.data(), L, c, L, 0.0, r, directions);
                for (std::uint64_t j = j0; j < j1; ++j)
                    for (int k = 0; k < directions; ++k)
                        s.coords[p * j + k] = r[directions * (j - j0) + k] / s.scale[k];
            }
        });
    }

    const T* Y_;
    std::uint64_t bands_;
    Blocks blocks_;
    CallProgress& progress_;
    tbb::enumerable_thread_specific<std::vector<double>> buffers_;
};

// The walk in the p coordinates.
class Walk {
public:
    Walk(const Subspace& s, const Blocks& blocks, double tau, CallProgress& progress)
        : p_(s.p), X_(s.coords), blocks_(blocks), tau_(tau / static_cast<double>(blocks.pixels)), progress_(progress),
          mu_(kMuPerPixel * p_ / static_cast<double>(blocks.pixels)), D_(X_.size(), 0.0),
          partials_(blocks.count * p_ * p_)
    {
    }

    // The starting simplex: the pixels picked by successive projections
    // (each the one furthest from the span of those before it), pushed out
    // from their centre by p times their spread, so that it holds the data.
    std::vector<double> start()
    {
        std::vector<double> basis;  // orthonormal, p x picked
        std::vector<double> vertices(p_ * p_);
        for (int k = 0; k < p_; ++k) {
            std::vector<double> bestValue(blocks_.count, -1.0);
            std::vector<std::uint64_t> bestIndex(blocks_.count, 0);
            forEachBlock(blocks_, progress_, [&](std::uint64_t b) {
                for (std::uint64_t j = blocks_.begin(b); j < blocks_.end(b); ++j) {
                    const double* x = X_.data() + p_ * j;
                    double norm = 0.0;
                    for (int i = 0; i < p_; ++i) norm += x[i] * x[i];
                    for (int c = 0; c < k; ++c) {
                        double along = 0.0;
                        for (int i = 0; i < p_; ++i) along += basis[p_ * c + i] * x[i];
                        norm -= along * along;
                    }
                    if (norm > bestValue[b]) {
                        bestValue[b] = norm;
                        bestIndex[b] = j;
                    }
                }
            });
            std::uint64_t pick = bestIndex[0];
            double value = bestValue[0];
            for (std::uint64_t b = 1; b < blocks_.count; ++b)
                if (bestValue[b] > value) {
                    value = bestValue[b];
                    pick = bestIndex[b];
                }
            const double* x = X_.data() + p_ * pick;
            std::copy(x, x + p_, vertices.begin() + p_ * k);
            // Gram-Schmidt twice keeps the basis orthonormal to rounding.
            std::vector<double> v(x, x + p_);
            for (int round = 0; round < 2; ++round)
                for (int c = 0; c < k; ++c) {
                    double along = 0.0;
                    for (int i = 0; i < p_; ++i) along += basis[p_ * c + i] * v[i];
                    for (int i = 0; i < p_; ++i) v[i] -= along * basis[p_ * c + i];
                }
            double norm = 0.0;
            for (double e : v) norm += e * e;
            norm = std::sqrt(norm);
            for (double& e : v) e = norm > 0.0 ? e / norm : 0.0;
            basis.insert(basis.end(), v.begin(), v.end());
        }
        for (int i = 0; i < p_; ++i) {
            double centre = 0.0;
            for (int k = 0; k < p_; ++k) centre += vertices[i + p_ * k];
            centre /= p_;
            for (int k = 0; k < p_; ++k) {
                double& e = vertices[i + p_ * k];
                e += p_ * (e - centre);
            }
        }
        return vertices;
    }

    // Minimises from the vertices `start`; returns Q and appends the
    // objective after every outer step.
    std::vector<double> run(const std::vector<double>& vertices, int iterations, std::vector<double>& trace)
    {
        const int pp = p_ * p_;
        std::vector<double> Q(pp), Qk(pp), inverse(pp), S(pp), R(pp), next(pp), tmp(pp);
        double logDet = 0.0;
        if (!invert(p_, vertices.data(), Q.data(), logDet))
            throw std::runtime_error("the starting simplex is flat");
        // (lambda I + mu X X')^-1, the same matrix in every step.
        std::vector<double> XX(pp), system(pp), systemInverse(pp);
        sumOuterProducts([&](std::uint64_t j, double* v) { std::copy(X_.data() + p_ * j, X_.data() + p_ * (j + 1), v); },
                         XX.data());
        for (int i = 0; i < pp; ++i) system[i] = mu_ * XX[i];
        for (int i = 0; i < p_; ++i) system[i + p_ * i] += kLambda;
        if (!invert(p_, system.data(), systemInverse.data(), logDet))
            throw std::runtime_error("the pixels' coordinates are degenerate");
        // Z = Q X and D = 0 at the start, so (Z + D) X' = Q X X'.
        multiply(p_, Q.data(), XX.data(), S.data());
        double f = objective(Q.data());
        for (int step = 0; step < iterations; ++step) {
            progress_.checkpoint();
            Qk = Q;
            if (!invert(p_, Qk.data(), inverse.data(), logDet)) break;
            for (int inner = 0; inner < kInnerSteps; ++inner) {
                // R = lambda Qk + Qk^-T + mu (Z + D) X'
                for (int j = 0; j < p_; ++j)
                    for (int i = 0; i < p_; ++i)
                        R[i + p_ * j] = kLambda * Qk[i + p_ * j] + inverse[j + p_ * i] + mu_ * S[i + p_ * j];
                // Q = (I - 11'/p) R A^-1 + 1 e_p' / p: the minimiser with 1'Q = e_p'.
                multiply(p_, R.data(), systemInverse.data(), tmp.data());
                for (int j = 0; j < p_; ++j) {
                    double column = 0.0;
                    for (int i = 0; i < p_; ++i) column += tmp[i + p_ * j];
                    column /= p_;
                    const double sumToOne = j == p_ - 1 ? 1.0 / p_ : 0.0;
                    for (int i = 0; i < p_; ++i) Q[i + p_ * j] = tmp[i + p_ * j] - column + sumToOne;
                }
                splitStep(Q.data(), S.data());
            }
            double fNew = objective(Q.data());
            for (int halving = 0; halving < kHalvings && !(fNew <= f); ++halving) {
                for (int i = 0; i < pp; ++i) Q[i] = 0.5 * (Q[i] + Qk[i]);
                fNew = objective(Q.data());
            }
            if (!(fNew <= f)) {
                Q = Qk;
                fNew = f;
            }
            trace.push_back(fNew);
            progress_.advance(1);
            f = fNew;
        }
        return Q;
    }

private:
    // S = sum over pixels of v_j x_j', v_j written by value(j, v).
    template <class Value>
    void sumOuterProducts(Value&& value, double* S)
    {
        const int pp = p_ * p_;
        std::fill(partials_.begin(), partials_.end(), 0.0);
        forEachBlock(blocks_, progress_, [&](std::uint64_t b) {
            double* sum = partials_.data() + b * pp;
            double v[kMaxInline];
            for (std::uint64_t j = blocks_.begin(b); j < blocks_.end(b); ++j) {
                value(j, v);
                const double* x = X_.data() + p_ * j;
                for (int c = 0; c < p_; ++c)
                    for (int r = 0; r < p_; ++r) sum[r + p_ * c] += v[r] * x[c];
            }
        });
        addBlocks(partials_, blocks_.count, pp, S);
    }

    // One pass of the split: W = Q x, Z = the hinge's proximal point of
    // W - D, D -= W - Z; S = sum of (Z + D) x'.
    void splitStep(const double* Q, double* S)
    {
        const double t = tau_ / mu_;
        sumOuterProducts(
            [&](std::uint64_t j, double* v) {
                const double* x = X_.data() + p_ * j;
                double* d = D_.data() + p_ * j;
                for (int i = 0; i < p_; ++i) {
                    double w = 0.0;
                    for (int k = 0; k < p_; ++k) w += Q[i + p_ * k] * x[k];
                    const double u = w - d[i];
                    const double z = u > 0.0 ? u : (u < -t ? u + t : 0.0);
                    d[i] -= w - z;
                    v[i] = z + d[i];
                }
            },
            S);
    }

    // -log |det Q| + tau * the pixels' mean negative abundance.
    double objective(const double* Q)
    {
        std::vector<double> inverse(p_ * p_);
        double logDet = 0.0;
        if (!invert(p_, Q, inverse.data(), logDet)) return std::numeric_limits<double>::infinity();
        std::vector<double> partial(blocks_.count, 0.0);
        forEachBlock(blocks_, progress_, [&](std::uint64_t b) {
            double sum = 0.0;
            for (std::uint64_t j = blocks_.begin(b); j < blocks_.end(b); ++j) {
                const double* x = X_.data() + p_ * j;
                for (int i = 0; i < p_; ++i) {
                    double a = 0.0;
                    for (int k = 0; k < p_; ++k) a += Q[i + p_ * k] * x[k];
                    if (a < 0.0) sum -= a;
                }
            }
            partial[b] = sum;
        });
        double violation = 0.0;
        addBlocks(partial, blocks_.count, 1, &violation);
        return -logDet + tau_ * violation;
    }

public:
    static constexpr int kMaxInline = 64;

private:
    int p_;
    const std::vector<double>& X_;
    Blocks blocks_;
    double tau_;
    CallProgress& progress_;
    double mu_;
    std::vector<double> D_;
    std::vector<double> partials_;
};

} // namespace

template <class T>
MinVolResult minvolEndmembers(const T* Y, std::uint64_t bands, std::uint64_t pixels, const MinVolOptions& options,
                              CallProgress& progress)
{
    const int p = options.endmembers;
    if (p > Walk::kMaxInline) throw std::invalid_argument("more endmembers than the walk holds");
    const Blocks blocks = blocksFor(pixels);
    progress.setTotal(static_cast<std::uint64_t>(options.iterations));
    Reducer<T> reducer(Y, bands, blocks, progress);
    const Subspace s = reducer.reduce(p);
    MinVolResult result;
    result.endmembers.assign(bands * p, 0.0);
    if (p == 1) {
        std::copy(s.mean.begin(), s.mean.end(), result.endmembers.begin());
        progress.advance(static_cast<std::uint64_t>(options.iterations));
        return result;
    }
    Walk walk(s, blocks, options.tau, progress);
    const std::vector<double> Q = walk.run(walk.start(), options.iterations, result.objective);
    // A walk cut short by a flat step still ends its progress at the total.
    progress.advance(static_cast<std::uint64_t>(options.iterations) - result.objective.size());
    std::vector<double> vertices(p * p);
    double logDet = 0.0;
    if (!invert(p, Q.data(), vertices.data(), logDet)) throw std::runtime_error("the simplex found is flat");
    for (int k = 0; k < p; ++k) {
        double* e = result.endmembers.data() + bands * k;
        for (std::uint64_t i = 0; i < bands; ++i) {
            double value = s.mean[i];
            for (int d = 0; d < p - 1; ++d) value += s.basis[bands * d + i] * s.scale[d] * vertices[d + p * k];
            e[i] = value;
        }
    }
    return result;
}

template MinVolResult minvolEndmembers<double>(const double*, std::uint64_t, std::uint64_t, const MinVolOptions&,
                                               CallProgress&);
template MinVolResult minvolEndmembers<float>(const float*, std::uint64_t, std::uint64_t, const MinVolOptions&,
                                              CallProgress&);

} // namespace kap::unmixing
