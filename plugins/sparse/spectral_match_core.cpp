/*
 * Matches pixels to library spectra by reducing both measures to matrix products. The library is
 * prepared once and then only read by the tasks, while each thread prepares its own blocks of 256
 * pixels in a reused workspace. Products of prepared columns fill a library-by-block score table,
 * and a scan of each score column keeps the two smallest keys, from which the index, value and
 * margin follow. Tasks write disjoint ranges of the output arrays, so they need no locking.
 */
#include "spectral_match.h"

#include "linalg.h"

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

// Pixels per block: the products of a block are some milliseconds of work.
constexpr std::uint64_t kMatchBlock = 256;
constexpr double kDivergenceFloor = 1e-6;

// Column c of the bands x n matrix S, made ready for the measure, into the
// same column of `unit` (and its logarithm into `logs` for SID); returns
// the column's own term (SID's sum p log p; 0 for SAM).
template <class T>
T prepareColumn(MatchMeasure measure, const T* s, std::uint64_t bands, T* unit, T* logs)
{
    if (measure == MatchMeasure::angle) {
        T squares = T(0);
        for (std::uint64_t l = 0; l < bands; ++l) squares += s[l] * s[l];
        const T norm = std::sqrt(squares);
        // A zero norm gives scale 0 and so an all-zero unit column: its cosine with anything is 0
        // and its angle acos(0) = pi/2, with no division by zero.
        const T scale = norm > T(0) ? T(1) / norm : T(0);
        for (std::uint64_t l = 0; l < bands; ++l) unit[l] = s[l] * scale;
        return T(0);
    }
    // Starting from 0 rather than s[0] leaves largest at 0 when no value is positive, which
    // selects the flat spectrum below.
    T largest = T(0);
    for (std::uint64_t l = 0; l < bands; ++l) largest = std::max(largest, s[l]);
    T sum = T(0);
    for (std::uint64_t l = 0; l < bands; ++l) {
        // For the column {2, 0, -1} the floor is 2e-6, giving {2, 2e-6, 2e-6} before division by
        // the sum. Every entry is then positive, as the logarithm below needs.
        unit[l] = largest > T(0) ? std::max(s[l], static_cast<T>(kDivergenceFloor) * largest) : T(1);
        sum += unit[l];
    }
    T self = T(0);
    for (std::uint64_t l = 0; l < bands; ++l) {
        unit[l] /= sum;
        logs[l] = std::log(unit[l]);
        self += unit[l] * logs[l];
    }
    return self;
}

// Columns of one matrix in the form the products need. For the angle, logs stays empty and fill
// passes a null pointer, which prepareColumn does not touch on that path.
template <class T>
struct Prepared {
    Prepared(std::uint64_t bands, std::uint64_t count, bool logsToo)
        : unit(bands * count), logs(logsToo ? bands * count : 0), self(count)
    {
    }
    // Count may be below the constructed capacity, as in the last block; columns beyond it keep
    // stale values, so callers must read only the first count.
    void fill(MatchMeasure measure, const T* S, std::uint64_t bands, std::uint64_t count)
    {
        for (std::uint64_t c = 0; c < count; ++c)
            self[c] = prepareColumn(measure, S + bands * c, bands, unit.data() + bands * c,
                                    logs.empty() ? nullptr : logs.data() + bands * c);
    }
    std::vector<T> unit, logs, self;
};

template <class T>
struct MatchWorkspace {
    MatchWorkspace(std::uint64_t bands, std::uint64_t library, bool divergence)
        : pixels(bands, kMatchBlock, divergence), scores(library * kMatchBlock)
    {
    }
    Prepared<T> pixels;
    std::vector<T> scores; // library x block
};

} // namespace

template <class T>
void spectral_match_core(const MatchShapes& shapes, const T* A, const T* Y, MatchMeasure measure, T* best, T* value,
                         T* margin, CallProgress& progress)
{
    static_assert(std::is_floating_point_v<T>, "matching works in floating point");
    if (shapes.pixels == 0 || shapes.library == 0) return;
    const bool divergence = measure == MatchMeasure::divergence;
    const std::uint64_t m = shapes.library;
    const auto L = linalg::checkedInt(shapes.bands, "bands");
    const auto rows = linalg::checkedInt(m, "library");
    Prepared<T> library(shapes.bands, m, divergence);
    library.fill(measure, A, shapes.bands, m);
    // Rounds up: 600 pixels give (600 + 255) / 256 = 3 blocks, the last holding 600 - 512 = 88
    // pixels.
    const std::uint64_t blocks = (shapes.pixels + kMatchBlock - 1) / kMatchBlock;
    tbb::enumerable_thread_specific<MatchWorkspace<T>> workspaces(shapes.bands, m, divergence);
    tbb::task_group_context context;
    // A block is the unit of work (grain 1, one block a task).
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, blocks, 1),
        [&](const tbb::blocked_range<std::uint64_t>& range) {
            MatchWorkspace<T>& w = workspaces.local();
            for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
                if (progress.cancelOnStop(context)) return;
                const std::uint64_t first = b * kMatchBlock;
                const std::uint64_t n = std::min(kMatchBlock, shapes.pixels - first);
                const auto cols = linalg::checkedInt(n, "pixels");
                w.pixels.fill(measure, Y + shapes.bands * first, shapes.bands, n);
                T* scores = w.scores.data();
                if (divergence) {
                    // p^T log q + (log p)^T q: what SID takes from the two self terms.
                    linalg::gemm('T', 'N', rows, cols, L, T(1), library.unit.data(), L, w.pixels.logs.data(), L, T(0),
                                 scores, rows);
                    // The final factor of 1 adds this product to the one already in scores; 0
                    // would discard the first half of the cross term.
                    linalg::gemm('T', 'N', rows, cols, L, T(1), library.logs.data(), L, w.pixels.unit.data(), L, T(1),
                                 scores, rows);
                } else {
                    linalg::gemm('T', 'N', rows, cols, L, T(1), library.unit.data(), L, w.pixels.unit.data(), L, T(0),
                                 scores, rows);
                }
                for (std::uint64_t j = 0; j < n; ++j) {
                    const T* column = scores + m * j;
                    // Keys to minimise: the divergence itself, or the cosine
                    // negated (the angle falls as the cosine rises), so that
                    // acos is taken of the two kept alone.
                    T smallest = std::numeric_limits<T>::infinity();
                    T second = std::numeric_limits<T>::infinity();
                    std::uint64_t at = 0;
                    for (std::uint64_t i = 0; i < m; ++i) {
                        // Rounding can push a divergence just below 0 or a cosine just past 1,
                        // where acos would return NaN, hence the bounds.
                        const T key = divergence ? std::max(T(0), library.self[i] + w.pixels.self[j] - column[i])
                                                 : -std::clamp(column[i], T(-1), T(1));
                        // Strictly smaller: the lowest index wins a tie.
                        if (key < smallest) {
                            // The old best becomes the runner-up. Keys 0.5, 0.2, 0.3 end with
                            // smallest 0.2, second 0.3 and at 1; an equal key lands in the other
                            // branch, making the margin 0.
                            second = smallest;
                            smallest = key;
                            at = i;
                        } else if (key < second) {
                            second = key;
                        }
                    }
                    const T bestValue = divergence ? smallest : std::acos(-smallest);
                    // With one spectrum second is still infinite, and acos of it would be NaN, so
                    // it is passed through unchanged.
                    const T secondValue =
                        divergence || m == 1 ? second : std::acos(-second);
                    best[first + j] = static_cast<T>(at);
                    value[first + j] = bestValue;
                    margin[first + j] = m == 1 ? std::numeric_limits<T>::infinity() : secondValue - bestValue;
                }
                progress.advance(n);
            }
        },
        tbb::simple_partitioner(), context);
    // Tasks merely return on a stop, so the cancellation has to be turned into an exception here,
    // once the loop has ended; otherwise the caller would take partly written outputs as complete.
    CallProgress::throwIfCancelled(context);
}

template void spectral_match_core<double>(const MatchShapes&, const double*, const double*, MatchMeasure, double*,
                                          double*, double*, CallProgress&);

} // namespace kap::sparse
