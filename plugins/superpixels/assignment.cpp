// Local assignment and centre update: the clustering iterations.
//
// A centre examines the pixels of the (2S + 1) x (2S + 1) window around its
// position and claims every pixel to which it is strictly closer than the
// best distance found so far in the round; centres go in index order, so a
// tie leaves the pixel with the lower index. The distance is
//
//   D = d * (tan(acos(cos theta)) * SID)          (compactness w = 0)
//   D = d * (tan(acos(cos theta)) * SID + w |x|)  (w > 0)
//
// with d the Euclidean distance in pixels, |x| the pixel's norm, cos theta = <m, x> / (|m| |x|)
// clamped to [-1, 1] (a NaN stays a NaN) and
// SID = sum m_b ln|m_b / x_b| + sum x_b ln|x_b / m_b|, the two spectra taken
// as they are. Both quotients are divided out; neither is taken as the
// reciprocal of the other, since the two roundings differ.
//
// Speed, without changing a value: the norms |m| and |x| do not depend on the
// pairing, so they are taken once (per centre per round, per pixel per call)
// with their squares summed in band order as the distance defines them. A
// window column is then worked band by band over its contiguous run of rows,
// so the cube is read along memory instead of with a stride of one band per
// value; each pixel's sums still run over its bands in order, and no pixel's
// distance depends on another's, so the outcome is the same as examining the
// pixels one by one. Within a band the quotients (and their absolute values),
// the logarithms and the sums each take a pass of their own over the run, so
// that the exactly rounded operations run on whole vectors while the
// logarithms, the bulk of the work, run back to back; every value is still
// formed by the same operations from the same operands.
//
// A centre whose position and spectrum an update leaves bit for bit as they
// were is, in the next round, at bit for bit the same distance from every
// pixel of its window, as the distance depends on nothing else that changes
// (the cube is read only). Such a centre reuses the distances it formed and
// only compares them, in its turn, with the pixels' best; as the iterations
// settle, more and more centres do.
//
// A pair that cannot win is not worked out in full: where both spectra are
// positive and of moderate size, a floor under the computed divergence
// (below, at divergenceFloor) costs no logarithm, and once the floor times
// the exact angle and spatial terms already reaches the pixel's best, the
// pair's distance, which is at least that, cannot be strictly smaller. Such
// a pair is left without a distance; a centre that is kept keeps its floor,
// and works the pair out after all if the pixel's best of a later round is
// larger than the floor.
#include "superpixel_engine.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kap::superpixels {

namespace {

// Pixels of the smallest stripe a worker takes (each pixel is examined by a
// few centres over every band, so even this is a few hundred band passes),
// small enough that a scene of a few thousand pixels still spreads over
// every core; and centres of the smallest share of the means.
constexpr std::uint64_t kStripePixels = 64;
constexpr std::size_t kCentersPerTask = 64;
// Pixels of the smallest share when every pixel's centre is looked up.
constexpr std::uint64_t kLookupPixels = 4096;
// Rows of the longest piece of a window column worked at once: the floor
// keeps the quotients of all bands of a piece.
constexpr std::uint64_t kPieceRows = 256;
// How many bands ahead the cube is prefetched, and values per cache line.
constexpr std::uint64_t kPrefetchBands = 4;
template <class T>
constexpr std::size_t kValuesPerLine = 64 / sizeof(T);

// Lower window bound: trunc(max(0, centre - half)) in T.
template <class T>
std::uint64_t windowLow(T center, T half)
{
    const T low = center - half;
    return T(0) < low ? static_cast<std::uint64_t>(low) : 0;
}

// Upper window bound: trunc(min(last, centre + half)) in T, then held at the
// last index itself, which a large last index rounded in single precision
// could exceed.
template <class T>
std::uint64_t windowHigh(T center, T half, T last, std::uint64_t lastIndex)
{
    const T high = center + half;
    const auto index = static_cast<std::uint64_t>(high < last ? high : last);
    return index < lastIndex ? index : lastIndex;
}

// Euclidean norm of a centre's spectrum, squares summed in band order.
template <class T>
T spectrumNorm(const std::vector<T>& spectrum)
{
    T sum = T(0);
    for (const T v : spectrum) sum += v * v;
    return std::sqrt(sum);
}

template <class T>
bool sameBits(const T* a, const T* b, std::size_t n)
{
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

// The floor under the computed divergence.
//
// Domain: every value of both spectra is finite and lies in [2^-30, 2^30],
// and B u <= 0.01, with u the unit roundoff of T (2^-53 or 2^-24). Nothing
// then overflows or falls below the normal range: quotients lie in
// [2^-60, 2^60], a logarithm of a quotient other than 1 is at least about u
// in size, every sum stays far below the largest value of T.
//
// Exact values. With the true quotient t = m_b / x_b the pair's divergence is
// SID* = sum (a_b + c_b), a_b = m_b ln t, c_b = x_b ln(1/t), and each band
// gives a_b + c_b = (m_b - x_b) ln t. From ln y >= 1 - 1/y:
//   (m_b - x_b) ln t >= |m_b - x_b| (1 - r_b),  r_b = min(t, 1/t),     (1)
// and from |ln y| <= max(y, 1/y) - 1:
//   |a_b| + |c_b| = (m_b + x_b) |ln t| <= |m_b - x_b| (2 + t + 1/t).   (2)
//
// Rounding. The engine forms q = fl(m_b / x_b) = t (1 + d), |d| <= u, the
// logarithm with a relative error of at most 2 kappa u (kappa ulps: the C
// library documents its log and logf to within about one, and kappa = 4 is
// taken), and the product and the running sums with one rounding each. So
//   |fl(m_b log q) - a_b| <= (2 kappa + 1.01) u |a_b| + 1.02 u m_b,
// likewise for c_b, and a recursive sum of B terms adds at most
// 1.02 (B - 1) u times the sum of their sizes. With A = sum (|a_b| + |c_b|)
// and M* = sum (m_b + x_b), the two sums s1, s2 of the engine meet
//   |s1 + s2 - SID*| <= u ((2 kappa + 2 + 2 B) A + 2 M*),
// and S = fl(s1 + s2) >= (s1 + s2)(1 - u) when s1 + s2 >= 0.
//
// The floor. The sums g = sum fl|m_b - x_b| (1 - min(q, q')),
// h = sum fl|m_b - x_b| (2 + q + q') (q' = fl(x_b / m_b), the engine's other
// quotient) and M = sum (m_b + x_b) are formed here, g and h from the same
// quotients. By (1), with the rounding of q, of the three operations of each
// term and of the sum, SID* >= g (1 - (1.02 B + 3) u) - 1.01 u sum |m_b - x_b|;
// by (2) and the roundings of h and M, A <= 1.1 h, sum |m_b - x_b| <= 0.55 h
// and M* <= 1.1 M. Hence
//   S >= (g (1 - (1.02 B + 3) u) - u ((2.2 kappa + 2.8 + 2.2 B) h + 2.2 M)) (1 - u).
// The floor below takes every margin at least twice, which also covers the
// roundings of its own evaluation; it is returned only where it is not
// negative, and NaN elsewhere. Rounded multiplication is monotonic, so with
// the exact tangent t >= 0 and spatial distance d >= 0 of the pair,
// d * (t * floor) <= d * (t * S) = D, and so is d * (t * floor + v) for the
// same spatial weight v >= 0 as the pair's D adds.
template <class T>
T divergenceFloor(T g, T h, T valueSum, T bandCount)
{
    constexpr T u = std::numeric_limits<T>::epsilon() / 2;
    constexpr T kappa = 4;
    const T shrunk = g * (T(1) - (T(4) * bandCount + T(8)) * u);
    const T slack = u * ((T(5) * kappa + T(8) + T(5) * bandCount) * h + T(5) * valueSum);
    const T floor = (shrunk - slack) * (T(1) - T(4) * u);
    return floor >= T(0) ? floor : std::numeric_limits<T>::quiet_NaN();
}

// Bounds of the floor's domain: 2^-30 and 2^30, both exact in T.
template <class T>
constexpr T kFloorLow = T(1) / T(1073741824);
template <class T>
constexpr T kFloorHigh = T(1073741824);

template <class T>
bool inFloorDomain(T v)
{
    return v >= kFloorLow<T> && v <= kFloorHigh<T>;
}

template <class T>
bool floorHoldsFor(std::uint64_t bands)
{
    return static_cast<T>(bands) * (std::numeric_limits<T>::epsilon() / 2) <= T(0.01);
}

// One band's terms of the floor's sums, from the band's two quotients.
template <class T>
void bandFloor(T mb, const T* __restrict x, std::size_t length, const T* __restrict mQuot, const T* __restrict xQuot,
               T* __restrict g, T* __restrict h, T* __restrict valueSum)
{
    for (std::size_t i = 0; i < length; ++i) {
        const T spread = std::abs(mb - x[i]);
        const T nearer = mQuot[i] < xQuot[i] ? mQuot[i] : xQuot[i];
        g[i] += spread * (T(1) - nearer);
        h[i] += spread * (T(2) + mQuot[i] + xQuot[i]);
        valueSum[i] += mb + x[i];
    }
}

// One band's share of a window column: the products into `dot`, and the
// absolute quotients |m_b / x_b| and |x_b / m_b|, each divided out.
template <class T>
void bandQuotients(T mb, const T* __restrict x, std::size_t length, T* __restrict dot, T* __restrict mTerm,
                   T* __restrict xTerm)
{
    for (std::size_t i = 0; i < length; ++i) {
        const T xb = x[i];
        dot[i] += mb * xb;
        mTerm[i] = std::abs(mb / xb);
        xTerm[i] = std::abs(xb / mb);
    }
}

template <class T>
void bandLogarithms(std::size_t length, T* __restrict mTerm, T* __restrict xTerm)
{
    for (std::size_t i = 0; i < length; ++i) {
        mTerm[i] = std::log(mTerm[i]);
        xTerm[i] = std::log(xTerm[i]);
    }
}

// m_b ln|m_b / x_b| and x_b ln|x_b / m_b| added to the sums.
template <class T>
void bandDivergence(T mb, const T* __restrict x, std::size_t length, const T* __restrict mTerm,
                    const T* __restrict xTerm, T* __restrict mLog, T* __restrict xLog)
{
    for (std::size_t i = 0; i < length; ++i) {
        mLog[i] += mb * mTerm[i];
        xLog[i] += x[i] * xTerm[i];
    }
}

} // namespace

template <class T>
void SuperpixelEngine<T>::runIterations(CallProgress& progress)
{
    if (numIterations == 0) return;
    computePixelNorms();
    for (std::uint64_t it = 0; it < numIterations; ++it) {
        progress.checkpoint();
        assignPixels();
        updateCenters();
        progress.advance(1);
    }
}

template <class T>
void SuperpixelEngine<T>::computePixelNorms()
{
    // Band by band over a stripe of pixels: each pixel's squares still add up
    // in band order, while the cube is read in memory order.
    pixelNorms_.assign(numPixels, T(0));
    pixelBounded_.assign(numPixels, floorHoldsFor<T>(bands) ? 1 : 0);
    spatialWeights_.assign(compactness > T(0) ? numPixels : 0, T(0));
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, numPixels, kStripePixels),
        [this](const tbb::blocked_range<std::uint64_t>& stripe) {
            T* squares = pixelNorms_.data();
            std::uint8_t* bounded = pixelBounded_.data();
            for (std::uint64_t b = 0; b < bands; ++b) {
                const T* band = cube + b * numPixels;
                for (std::uint64_t p = stripe.begin(); p < stripe.end(); ++p) {
                    squares[p] += band[p] * band[p];
                    bounded[p] &= inFloorDomain(band[p]) ? 1 : 0;
                }
            }
            for (std::uint64_t p = stripe.begin(); p < stripe.end(); ++p) squares[p] = std::sqrt(squares[p]);
            if (!spatialWeights_.empty())
                for (std::uint64_t p = stripe.begin(); p < stripe.end(); ++p)
                    spatialWeights_[p] = compactness * squares[p];
        },
        tbb::auto_partitioner());
}

template <class T>
void SuperpixelEngine<T>::computeWindows()
{
    const T half = static_cast<T>(gridStep);
    const T rowMax = static_cast<T>(rows - 1);
    const T colMax = static_cast<T>(cols - 1);
    windows_.resize(centers.size());
    // Kept distances hold for the cube and the centres they were formed on
    // (a caller may hand the engine other centres between rounds).
    if (kept_.size() != centers.size() || keptCube_ != cube || keptPixels_ != numPixels) {
        kept_.clear();
        kept_.resize(centers.size());
        keptCube_ = cube;
        keptPixels_ = numPixels;
    }
    columnStart_.assign(cols + 1, 0);
    for (std::size_t k = 0; k < centers.size(); ++k) {
        const ClusterCenter<T>& center = centers[k];
        CenterWindow w{};
        w.colLo = windowLow(center.col, half);
        w.colHi = windowHigh(center.col, half, colMax, cols - 1);
        w.rowLo = windowLow(center.row, half);
        w.rowHi = windowHigh(center.row, half, rowMax, rows - 1);
        w.empty = w.colLo > w.colHi || w.rowLo > w.rowHi;
        w.norm = w.empty ? T(0) : spectrumNorm(centerSpectra[k]);
        w.kept = !w.empty && keepsItsDistances(k, w);
        w.bounded = !w.empty && floorHoldsFor<T>(bands) &&
                    std::all_of(centerSpectra[k].begin(), centerSpectra[k].end(), inFloorDomain<T>);
        if (!w.empty && !w.kept) {
            // Formed afresh this round; complete once the round is over.
            KeptPairs& pairs = kept_[k];
            pairs.row = center.row;
            pairs.col = center.col;
            pairs.window = w;
            pairs.spectrum = centerSpectra[k];
            pairs.distances.resize((w.colHi - w.colLo + 1) * (w.rowHi - w.rowLo + 1));
            pairs.floors.resize(pairs.distances.size());
            pairs.complete = false;
        }
        windows_[k] = w;
        if (!w.empty)
            for (std::uint64_t c = w.colLo; c <= w.colHi; ++c) ++columnStart_[c + 1];
    }
    // The centres whose windows cover each column, in index order.
    for (std::uint64_t c = 0; c < cols; ++c) columnStart_[c + 1] += columnStart_[c];
    columnCenters_.resize(columnStart_[cols]);
    columnFill_.assign(columnStart_.begin(), columnStart_.end() - 1);
    for (std::size_t k = 0; k < centers.size(); ++k) {
        const CenterWindow& w = windows_[k];
        if (!w.empty)
            for (std::uint64_t c = w.colLo; c <= w.colHi; ++c) columnCenters_[columnFill_[c]++] = k;
    }
}

// Bit for bit the position, window and spectrum of a complete set of kept
// distances (a comparison of bits, so that a NaN or a signed zero counts as
// what it is).
template <class T>
bool SuperpixelEngine<T>::keepsItsDistances(std::size_t k, const CenterWindow& w) const
{
    const KeptPairs& pairs = kept_[k];
    const std::vector<T>& spectrum = centerSpectra[k];
    return pairs.complete && sameBits(&pairs.row, &centers[k].row, 1) && sameBits(&pairs.col, &centers[k].col, 1) &&
           pairs.window.colLo == w.colLo && pairs.window.colHi == w.colHi && pairs.window.rowLo == w.rowLo &&
           pairs.window.rowHi == w.rowHi && pairs.spectrum.size() == spectrum.size() &&
           sameBits(pairs.spectrum.data(), spectrum.data(), spectrum.size());
}

template <class T>
void SuperpixelEngine<T>::assignPixels()
{
    distances.resize(numPixels);
    // assignPixels may run on its own (tests do); the norms are taken once.
    if (pixelNorms_.size() != numPixels) computePixelNorms();
    computeWindows();
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, numPixels, kStripePixels),
        [this](const tbb::blocked_range<std::uint64_t>& stripe) { assignStripe(stripe.begin(), stripe.end()); },
        tbb::auto_partitioner());
    for (std::size_t k = 0; k < centers.size(); ++k)
        if (!windows_[k].empty) kept_[k].complete = true;
}

template <class T>
void SuperpixelEngine<T>::assignStripe(std::uint64_t first, std::uint64_t end)
{
    std::fill(distances.begin() + static_cast<std::ptrdiff_t>(first),
              distances.begin() + static_cast<std::ptrdiff_t>(end), std::numeric_limits<T>::infinity());
    if (centers.empty()) return;
    SpanSums& sums = spanSums_.local();
    const std::size_t pieceRows = std::min(rows, kPieceRows);
    if (sums.dot.size() != pieceRows || sums.mTerm.size() != pieceRows * bands) {
        for (std::vector<T>* v : {&sums.dot, &sums.mLog, &sums.xLog, &sums.floorSum, &sums.spreadSum, &sums.valueSum,
                                  &sums.spatial, &sums.tangent})
            v->assign(pieceRows, T(0));
        sums.mTerm.assign(pieceRows * bands, T(0));
        sums.xTerm.assign(pieceRows * bands, T(0));
        sums.open.assign(pieceRows, 0);
    }
    // Column by column, and within a column the centres in index order: every
    // pixel meets the centres that examine it in the order of one pass over
    // the centres. A column's run of the cube stays in cache meanwhile.
    for (std::uint64_t c = first / rows; c <= (end - 1) / rows; ++c) {
        const std::uint64_t top = c * rows;
        const std::uint64_t stripeLo = first > top ? first - top : 0;
        const std::uint64_t stripeHi = std::min(rows - 1, end - 1 - top);
        for (std::uint64_t i = columnStart_[c]; i < columnStart_[c + 1]; ++i) {
            const std::size_t k = columnCenters_[i];
            const std::uint64_t rowLo = std::max(windows_[k].rowLo, stripeLo);
            const std::uint64_t rowHi = std::min(windows_[k].rowHi, stripeHi);
            for (std::uint64_t lo = rowLo; lo <= rowHi; lo += pieceRows) {
                const ColumnSpan piece{c, lo, std::min(rowHi, lo + pieceRows - 1)};
                if (windows_[k].kept)
                    assignKeptSpan(k, piece, sums);
                else
                    assignColumnSpan(k, piece, sums);
            }
        }
    }
}

template <class T>
void SuperpixelEngine<T>::assignColumnSpan(std::size_t k, ColumnSpan span, SpanSums& sums)
{
    const std::size_t length = span.rowHi - span.rowLo + 1;
    const std::size_t first = span.col * rows + span.rowLo;
    const T* m = centerSpectra[k].data();
    const CenterWindow& w = windows_[k];
    const std::size_t keptAt = (span.col - w.colLo) * (w.rowHi - w.rowLo + 1) + (span.rowLo - w.rowLo);
    T* kept = kept_[k].distances.data() + keptAt;
    std::uint8_t* floors = kept_[k].floors.data() + keptAt;
    // The floor can settle a pair only where the pixel already has a finite
    // best and both spectra lie in its domain.
    bool tryFloor = false;
    if (w.bounded)
        for (std::size_t i = 0; i < length && !tryFloor; ++i)
            tryFloor = pixelBounded_[first + i] != 0 && distances[first + i] < std::numeric_limits<T>::infinity();
    T* dot = sums.dot.data();
    T* mLog = sums.mLog.data();
    T* xLog = sums.xLog.data();
    T* mTerm = sums.mTerm.data();
    T* xTerm = sums.xTerm.data();
    T* g = sums.floorSum.data();
    T* h = sums.spreadSum.data();
    T* valueSum = sums.valueSum.data();
    for (std::size_t i = 0; i < length; ++i) {
        dot[i] = T(0);
        mLog[i] = T(0);
        xLog[i] = T(0);
        g[i] = T(0);
        h[i] = T(0);
        valueSum[i] = T(0);
    }
    // With the floor, every band's quotients are kept (band after band) for
    // the logarithms of the pairs it leaves open; without it, one band's.
    const std::size_t bandStride = tryFloor ? length : 0;
    for (std::uint64_t b = 0; b < bands; ++b) {
        const T mb = m[b];
        const T* x = cube + b * numPixels + first;
        // Consecutive bands lie a whole band apart, a stride the hardware
        // does not foresee: ask for the run a few bands ahead in time.
        if (b + kPrefetchBands < bands) {
            const T* ahead = x + kPrefetchBands * numPixels;
            for (std::size_t i = 0; i < length; i += kValuesPerLine<T>) __builtin_prefetch(ahead + i);
            __builtin_prefetch(ahead + length - 1);
        }
        T* mQuot = mTerm + b * bandStride;
        T* xQuot = xTerm + b * bandStride;
        bandQuotients(mb, x, length, dot, mQuot, xQuot);
        if (tryFloor) {
            bandFloor(mb, x, length, mQuot, xQuot, g, h, valueSum);
        } else {
            bandLogarithms(length, mQuot, xQuot);
            bandDivergence(mb, x, length, mQuot, xQuot, mLog, xLog);
        }
    }

    const ClusterCenter<T>& center = centers[k];
    const T centerNorm = w.norm;
    const T colDiff = center.col - static_cast<T>(span.col);
    const T bandCount = static_cast<T>(bands);
    const T* weights = spatialWeights_.empty() ? nullptr : spatialWeights_.data();
    T* spatial = sums.spatial.data();
    T* tangent = sums.tangent.data();
    std::size_t* open = sums.open.data();
    std::size_t numOpen = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t p = first + i;
        const T rowDiff = center.row - static_cast<T>(span.rowLo + i);
        spatial[i] = std::sqrt(rowDiff * rowDiff + colDiff * colDiff);
        T cosAngle = dot[i] / (centerNorm * pixelNorms_[p]);
        // Written out because std::min/std::max would turn a NaN into a bound.
        if (cosAngle > T(1)) cosAngle = T(1);
        if (cosAngle < T(-1)) cosAngle = T(-1);
        tangent[i] = std::tan(std::acos(cosAngle));
        floors[i] = 0;
        if (tryFloor && pixelBounded_[p] != 0 && tangent[i] >= T(0)) {
            const T floor = divergenceFloor(g[i], h[i], valueSum[i], bandCount);
            // A NaN floor settles nothing.
            const T least = weights == nullptr ? spatial[i] * (tangent[i] * floor)
                                               : spatial[i] * (tangent[i] * floor + weights[p]);
            if (least >= distances[p]) {
                kept[i] = least;
                floors[i] = 1;
                continue;
            }
        }
        open[numOpen++] = i;
    }
    if (tryFloor) {
        for (std::uint64_t b = 0; b < bands; ++b) {
            const T mb = m[b];
            const T* x = cube + b * numPixels + first;
            const T* mQuot = mTerm + b * length;
            const T* xQuot = xTerm + b * length;
            for (std::size_t j = 0; j < numOpen; ++j) {
                const std::size_t i = open[j];
                mLog[i] += mb * std::log(mQuot[i]);
                xLog[i] += x[i] * std::log(xQuot[i]);
            }
        }
    }

    const double label = static_cast<double>(k) + 1.0;
    for (std::size_t j = 0; j < numOpen; ++j) {
        const std::size_t i = open[j];
        const std::size_t p = first + i;
        const T divergence = mLog[i] + xLog[i];
        const T spectral = tangent[i] * divergence;
        const T distance = weights == nullptr ? spatial[i] * spectral : spatial[i] * (spectral + weights[p]);
        kept[i] = distance;
        if (distances[p] > distance && holdsData(p)) {
            distances[p] = distance;
            labels[p] = label;
        }
    }
}

template <class T>
void SuperpixelEngine<T>::assignKeptSpan(std::size_t k, ColumnSpan span, SpanSums& sums)
{
    const std::size_t length = span.rowHi - span.rowLo + 1;
    const std::size_t first = span.col * rows + span.rowLo;
    const CenterWindow& w = windows_[k];
    const std::size_t keptAt = (span.col - w.colLo) * (w.rowHi - w.rowLo + 1) + (span.rowLo - w.rowLo);
    const T* kept = kept_[k].distances.data() + keptAt;
    const std::uint8_t* floors = kept_[k].floors.data() + keptAt;
    const double label = static_cast<double>(k) + 1.0;
    // Rows whose floor no longer settles the pair: worked out afresh.
    std::size_t reopenLo = length;
    std::size_t reopenHi = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t p = first + i;
        if (!(distances[p] > kept[i]) || !holdsData(p)) continue;
        if (floors[i] != 0) {
            reopenLo = std::min(reopenLo, i);
            reopenHi = i;
            continue;
        }
        distances[p] = kept[i];
        labels[p] = label;
    }
    // The rows between that carry distances give those again, which claim
    // nothing more.
    if (reopenLo < length)
        assignColumnSpan(k, ColumnSpan{span.col, span.rowLo + reopenLo, span.rowLo + reopenHi}, sums);
}

// Labels are 0 (never claimed: such a pixel belongs to no centre) or k + 1;
// K' stands for "no centre".
template <class T>
std::size_t SuperpixelEngine<T>::centerOf(std::uint64_t p) const
{
    const double label = labels[p];
    return label >= 1.0 && label <= static_cast<double>(centers.size()) ? static_cast<std::size_t>(label) - 1
                                                                        : centers.size();
}

template <class T>
void SuperpixelEngine<T>::updateCenters()
{
    for (std::size_t k = 0; k < centers.size(); ++k) centers[k] = ClusterCenter<T>{};
    // Every pixel's centre, looked up once for all the sums below.
    pixelCenters_.resize(numPixels);
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, numPixels, kLookupPixels),
        [this](const tbb::blocked_range<std::uint64_t>& range) {
            for (std::uint64_t p = range.begin(); p < range.end(); ++p) pixelCenters_[p] = centerOf(p);
        },
        tbb::auto_partitioner());
    // Every sum of a centre runs over its pixels in memory order, within one
    // task: the positions form one task, every band another.
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, bands + 1, 1),
        [this](const tbb::blocked_range<std::uint64_t>& slots) {
            std::vector<T>& sums = bandSums_.local();
            for (std::uint64_t slot = slots.begin(); slot < slots.end(); ++slot) {
                if (slot == bands)
                    sumPositions();
                else
                    sumBand(slot, sums);
            }
        },
        tbb::auto_partitioner());
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, centers.size(), kCentersPerTask),
        [this](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t k = range.begin(); k < range.end(); ++k) {
                if (centers[k].count == 0) continue;
                const T count = static_cast<T>(centers[k].count);
                centers[k].row /= count;
                centers[k].col /= count;
                for (T& v : centerSpectra[k]) v /= count;
            }
        },
        tbb::auto_partitioner());
}

template <class T>
void SuperpixelEngine<T>::sumPositions()
{
    const std::size_t* owner = pixelCenters_.data();
    std::uint64_t p = 0;
    for (std::uint64_t c = 0; c < cols; ++c) {
        for (std::uint64_t r = 0; r < rows; ++r, ++p) {
            const std::size_t k = owner[p];
            if (k == centers.size()) continue;
            centers[k].row += static_cast<T>(r);
            centers[k].col += static_cast<T>(c);
            centers[k].count += 1;
        }
    }
}

template <class T>
void SuperpixelEngine<T>::sumBand(std::uint64_t b, std::vector<T>& sums)
{
    // Summed apart from centerSpectra, whose neighbouring bands other tasks
    // write, and copied in once the pass is over. The last slot gathers the
    // pixels of no centre and is never read. A run of pixels of one centre
    // is added up in a register, in the same order as one by one.
    const std::size_t none = centers.size();
    sums.assign(none + 1, T(0));
    const T* band = cube + b * numPixels;
    const std::size_t* owner = pixelCenters_.data();
    std::uint64_t q = 0;
    while (q < numPixels) {
        const std::size_t k = owner[q];
        T sum = sums[k];
        for (; q < numPixels && owner[q] == k; ++q) sum += band[q];
        sums[k] = sum;
    }
    for (std::size_t k = 0; k < none; ++k) centerSpectra[k][b] = sums[k];
}

template void SuperpixelEngine<float>::runIterations(CallProgress&);
template void SuperpixelEngine<double>::runIterations(CallProgress&);
template void SuperpixelEngine<float>::assignPixels();
template void SuperpixelEngine<double>::assignPixels();
template void SuperpixelEngine<float>::updateCenters();
template void SuperpixelEngine<double>::updateCenters();

} // namespace kap::superpixels
