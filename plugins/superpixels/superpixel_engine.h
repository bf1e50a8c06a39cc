// Spectral-spatial superpixels by local iterative clustering.
//
// The method follows simple linear iterative clustering (R. Achanta et al.,
// "SLIC Superpixels Compared to State-of-the-Art Superpixel Methods", IEEE
// TPAMI 34(11), 2012): cluster centres start on a regular grid shaped after
// the image's aspect ratio, each moves to the pixel of least gradient of a
// single-band guide image in its 3 x 3 neighbourhood, and then a fixed number
// of iterations alternates a local assignment (every centre examines the
// pixels of a (2S + 1) x (2S + 1) window around itself) with an update that
// moves every centre to the mean position and mean spectrum of its pixels. A
// final scan makes every superpixel 4-connected and folds regions of a
// quarter of the mean superpixel size or less into a neighbour.
//
// The distance between a pixel and a centre is not the usual weighted sum of
// a colour and a spatial term: it is the Euclidean distance in pixels times
// the spectral information divergence of the two spectra times the tangent
// of their spectral angle (the mixed SID-SAM measure), so a pixel
// whose spectrum matches the centre's exactly is at distance 0 wherever it
// lies in the window. A zero or non-numeric band value makes the divergence
// not a number, and such a pixel is never claimed by that centre.
//
// Compactness. Where the spectra barely differ (a field, a water body) the
// spectral term is near 0 for every centre around, so the factor d decides
// nothing and a centre's pixels run out along the window into long strips.
// A compactness w > 0 adds a spatial term of its own:
//
//   D = d * (spectral + w |x|)
//
// with |x| the Euclidean norm of the pixel's spectrum. The norm carries the
// spectral term's unit (the divergence grows with the spectra's scale, the
// tangent does not), so the same w gives the same labels for a cube in
// reflectance and for the cube times 10000. Spectral differences well below
// w |x| then count for less than distance, and the centres claim rounder
// cells; w = 0 leaves the distance, and every label, exactly as without it.
//
// Layout. Everything is column-major, as the host stores it: pixel (r, c) has
// the linear index p = c * rows + r, and band b of that pixel lies at
// b * rows * cols + p. "Memory order" is increasing p.
//
// Precision. The engine is written once for a working precision T (float or
// double, chosen by the class of the input). Sums, means and the distance
// are formed in T with T's own sqrt, log, acos and tan; the gradient's
// squares and their sum, and the 0.5 of the seed grid, are taken in double
// in both instances. Labels and outputs are double in both.
//
// Threads. The assignment, the pixel norms and the centre update run on TBB
// workers, split so that every value is formed by the same operations in the
// same order as on one thread: the assignment over disjoint stripes of
// pixels, each pixel examined by the centres in index order; the update over
// bands, each centre's sum of one band running over its pixels in memory
// order. Labels and counts therefore do not depend on the number of threads.
//
// No-data pixels. An optional validity map (one byte per pixel, 0 where the
// pixel holds no data) keeps pixels out of the segmentation: no seed is laid
// on one (a grid position on it gives no centre), the gradient next to one is
// as large as on the border, no centre claims one, and the clean-up leaves
// them at label 0, outside every region. Without the map every pixel counts.
#pragma once

#include "kap_progress.h"

#include <tbb/enumerable_thread_specific.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kap::superpixels {

// Sizes of the guide image (rows x cols) and of the cube (rows x cols x bands).
struct ImageShape {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t bands = 0;
};

struct SegmentationParams {
    std::uint64_t numSuperpixels = 0; // K, the requested number of superpixels (at least 1)
    std::uint64_t numIterations = 0;  // assignment + update rounds; 0 leaves every pixel unassigned
    double compactness = 0.0;         // w >= 0, finite: the weight of the spatial term (0: none)
};

template <class T>
struct ClusterCenter {
    T row = T(0); // position in pixel units
    T col = T(0);
    std::uint64_t count = 0; // pixels that carried this centre's label at the last update
};

// One segmentation call. Reads the guide image and the cube in place and
// writes the outputs in place; owns only its working vectors. The phases are
// public so that each can be exercised on its own; the driver
// segmentSuperpixels runs them in order.
template <class T>
class SuperpixelEngine {
public:
    // guide: rows x cols; cube: rows x cols x bands; labelMapOut: rows x cols
    // doubles; segmentCountOut: one double; validity: rows x cols bytes, or
    // null when every pixel holds data. Throws std::invalid_argument for an
    // empty image or K = 0, which leave the clean-up undefined.
    SuperpixelEngine(const T* guideImage, SegmentationParams params, ImageShape shape, const T* cubeData,
                     double* labelMap, double* segmentCount, const std::uint8_t* validity = nullptr);

    // Lays the seed grid: fixes gridStep and the number of centres K' (grid
    // positions on no-data pixels give none) and gives every centre the
    // spectrum of its seed pixel.
    void placeSeeds();
    // Moves every centre to the pixel of least guide gradient in its 3 x 3
    // neighbourhood (only when gridStep >= 3).
    void perturbSeeds();
    // numIterations rounds of assignPixels then updateCenters.
    // With `progress`: one unit per round, and a stop asked for ends the
    // rounds with kap::Interrupted.
    void runIterations(CallProgress& progress = CallProgress::none());
    // Every centre claims the pixels of its window that are closer to it than
    // to every centre examined before it in this round.
    void assignPixels();
    // Every centre becomes the mean position and spectrum of the pixels that
    // carry its label; unassigned pixels (label 0) count for no centre.
    void updateCenters();
    // Writes the 4-connected, cleaned-up label map and the number of labels.
    void enforceConnectivity();

    const T* guide;
    std::uint64_t rows;
    std::uint64_t cols;
    std::uint64_t numPixels;
    std::uint64_t bands;
    std::vector<T> distances;
    const T* cube;
    double* labelMapOut;
    double* segmentCountOut;
    std::uint64_t numSuperpixels;
    std::uint64_t numIterations;
    T compactness;
    std::vector<std::int64_t> rowOffsets8;
    std::vector<std::int64_t> colOffsets8;
    std::vector<std::int64_t> rowOffsets4;
    std::vector<std::int64_t> colOffsets4;
    std::vector<double> labels;
    std::uint64_t gridStep = 0;
    std::vector<ClusterCenter<T>> centers;
    std::vector<std::vector<T>> centerSpectra;
    // Null when every pixel holds data; otherwise 0 marks a no-data pixel.
    const std::uint8_t* validPixels;
    std::uint64_t numValidPixels;

    bool holdsData(std::uint64_t p) const { return validPixels == nullptr || validPixels[p] != 0; }

private:
    // A centre's search window for the current round, cut to the image, and
    // the norm of its spectrum; empty when a bound pair is crossed. `kept`:
    // the centre and its window are those of the round that formed the
    // values in its KeptPairs, which this round uses again. `bounded`: its
    // spectrum lies where the divergence floor holds.
    struct CenterWindow {
        std::uint64_t colLo;
        std::uint64_t colHi;
        std::uint64_t rowLo;
        std::uint64_t rowHi;
        T norm;
        bool empty;
        bool kept;
        bool bounded;
    };
    // Rows rowLo .. rowHi of one column of a centre's window.
    struct ColumnSpan {
        std::uint64_t col;
        std::uint64_t rowLo;
        std::uint64_t rowHi;
    };
    // Per-row values of one piece of a window column, one set per worker
    // thread: the sums of the distance, the quotients of a band (then their
    // logarithms) or, where the floor is tried, of every band one after the
    // other, the sums of the floor, and the rows the floor leaves open.
    struct SpanSums {
        std::vector<T> dot;
        std::vector<T> mLog;
        std::vector<T> xLog;
        std::vector<T> mTerm;
        std::vector<T> xTerm;
        std::vector<T> floorSum;
        std::vector<T> spreadSum;
        std::vector<T> valueSum;
        std::vector<T> spatial;
        std::vector<T> tangent;
        std::vector<std::size_t> open;
    };
    // For every pixel of a centre's window (columns outer, rows inner) the
    // distance as last formed, or, where `floors` is 1, a floor under it that
    // settled the pair then, with the position, window and spectrum they were
    // formed from. A centre that an update leaves bit for bit where it was is
    // at bit for bit the same distances in the next round.
    struct KeptPairs {
        T row = T(0);
        T col = T(0);
        CenterWindow window{};
        std::vector<T> spectrum;
        std::vector<T> distances;
        std::vector<std::uint8_t> floors;
        bool complete = false;
    };

    // Euclidean norm of every pixel's spectrum (bands summed in order); the
    // same for every centre and every round, so taken once per call.
    std::vector<T> pixelNorms_;
    // w |x| of every pixel, the spatial term's weight there; empty when w is
    // 0, and then no term is added at all.
    std::vector<T> spatialWeights_;
    // 1 where every band value of the pixel lies where the divergence floor
    // holds; taken with the norms.
    std::vector<std::uint8_t> pixelBounded_;
    std::vector<CenterWindow> windows_;
    // columnCenters_[columnStart_[c] .. columnStart_[c + 1]) lists, in index
    // order, the centres whose windows cover column c; columnFill_ is the
    // cursor that builds it.
    std::vector<std::uint64_t> columnStart_;
    std::vector<std::size_t> columnCenters_;
    std::vector<std::uint64_t> columnFill_;
    tbb::enumerable_thread_specific<SpanSums> spanSums_;
    std::vector<KeptPairs> kept_;
    // The cube and sizes the kept distances were formed on.
    const T* keptCube_ = nullptr;
    std::uint64_t keptPixels_ = 0;
    // Every pixel's centre index for the update (K' for none), and one band's
    // sums over all centres plus one slot for "none", one set per worker.
    std::vector<std::size_t> pixelCenters_;
    tbb::enumerable_thread_specific<std::vector<T>> bandSums_;

    void computePixelNorms();
    void computeWindows();
    bool keepsItsDistances(std::size_t k, const CenterWindow& w) const;
    void assignStripe(std::uint64_t first, std::uint64_t end);
    void assignColumnSpan(std::size_t k, ColumnSpan span, SpanSums& sums);
    void assignKeptSpan(std::size_t k, ColumnSpan span, SpanSums& sums);
    std::size_t centerOf(std::uint64_t p) const;
    void sumPositions();
    void sumBand(std::uint64_t b, std::vector<T>& sums);
};

// Runs one segmentation: construction, placeSeeds, perturbSeeds,
// runIterations, enforceConnectivity. Reports every iteration and the
// clean-up to `progress` (numIterations + 1 units) and throws
// kap::Interrupted before the next one when it asks the call to stop.
template <class T>
void segmentSuperpixels(const T* guide, SegmentationParams params, ImageShape shape, const T* cube, double* labelMapOut,
                        double* segmentCountOut, const std::uint8_t* validity = nullptr,
                        CallProgress& progress = CallProgress::none());

} // namespace kap::superpixels
