// Assignment and centre update, against a plain transcription of the method
// that examines every (centre, pixel) pair on its own.
#include "scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

using namespace slic_test;
using kap::superpixels::ClusterCenter;

namespace {

// Runs each typed test once in float and once in double, since agreement to the last bit has to
// hold separately in each precision.
template <class T>
class slicAssignment : public ::testing::Test {
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(slicAssignment, Precisions);

// The reference's own copy of the engine's state. Tests fill it from the engine after seeding, so
// both sides start from equal values and then advance separately. distances may start empty
// because referenceAssign sizes it, but labels must already have one entry per pixel.
template <class T>
struct ReferenceState {
    std::vector<ClusterCenter<T>> centers;
    // One spectrum per centre, at the same index as in centers.
    std::vector<std::vector<T>> spectra;
    // Centre index plus one, with 0 for a pixel no centre has claimed. Labels carry over from
    // round to round, while distances are reset.
    std::vector<double> labels;
    std::vector<T> distances;
};

// The distance term exactly as defined: all five sums for every pair.
template <class T>
T referenceSpectral(const std::vector<T>& m, const std::vector<T>& cube, std::uint64_t numPixels, std::uint64_t p)
{
    // The sums run in band order and in T throughout; another order or a wider type would round
    // differently and spoil the exact comparison.
    T dot = T(0), mm = T(0), xx = T(0), s1 = T(0), s2 = T(0);
    for (std::size_t b = 0; b < m.size(); ++b) {
        const T mb = m[b];
        // The cube stores one whole band after another, so a pixel's values lie numPixels apart.
        const T xb = cube[b * numPixels + p];
        dot += mb * xb;
        mm += mb * mb;
        xx += xb * xb;
        // The absolute value keeps the logarithm defined for negative values. A zero on either
        // side still ends in 0 times an infinite logarithm, or in 0 / 0, so the pair's distance
        // becomes NaN.
        s1 += mb * std::log(std::abs(mb / xb));
        s2 += xb * std::log(std::abs(xb / mb));
    }
    T cosAngle = dot / (std::sqrt(mm) * std::sqrt(xx));
    // Rounding can lift the cosine of nearly parallel spectra just above 1, where acos would give
    // NaN. A cosine that is already NaN fails both comparisons and passes through.
    cosAngle = cosAngle > T(1) ? T(1) : cosAngle;
    cosAngle = cosAngle < T(-1) ? T(-1) : cosAngle;
    // For equal spectra without zeros every logarithm is 0, so the product is 0 even if rounding
    // leaves a small angle.
    return std::tan(std::acos(cosAngle)) * (s1 + s2);
}

// The pixel's norm, its squares summed in band order.
template <class T>
T referenceNorm(const std::vector<T>& cube, std::uint64_t numPixels, std::uint64_t p)
{
    T xx = T(0);
    for (std::size_t b = 0; b < cube.size() / numPixels; ++b) xx += cube[b * numPixels + p] * cube[b * numPixels + p];
    return std::sqrt(xx);
}

// One assignment round: every centre in rising index order is tried on every pixel of its window,
// and the nearest so far keeps the pixel. The order matters because ties go to the centre tried
// first.
template <class T>
void referenceAssign(const Scene<T>& scene, std::uint64_t gridStep, ReferenceState<T>& st, double compactness = 0.0)
{
    const T weight = static_cast<T>(compactness);
    const std::uint64_t rows = scene.shape.rows, cols = scene.shape.cols, n = rows * cols;
    // Starting from infinity lets the first finite distance win. A pixel that only meets NaN or
    // infinite distances stays at infinity and keeps the label it had before the round.
    st.distances.assign(n, std::numeric_limits<T>::infinity());
    // The reach is a full grid step to each side, so neighbouring windows overlap.
    const T half = static_cast<T>(gridStep);
    const T rmax = static_cast<T>(rows - 1), cmax = static_cast<T>(cols - 1);
    for (std::size_t k = 0; k < st.centers.size(); ++k) {
        const T rho = st.centers[k].row, gamma = st.centers[k].col;
        // The lower bound is raised to 0 before the cast, because converting a negative value to
        // an unsigned type is undefined. The cast then drops the fraction.
        const auto cLo = static_cast<std::uint64_t>(std::max(T(0), gamma - half));
        const auto cHi = static_cast<std::uint64_t>(std::min(cmax, gamma + half));
        // A centre far to the right has its first column beyond the last one and reaches nothing.
        // Rows need no such test, as their loop simply does not run.
        if (cLo > cHi) continue;
        const auto rLo = static_cast<std::uint64_t>(std::max(T(0), rho - half));
        const auto rHi = static_cast<std::uint64_t>(std::min(rmax, rho + half));
        for (std::uint64_t c = cLo; c <= cHi; ++c)
            for (std::uint64_t r = rLo; r <= rHi; ++r) {
                // Pixels are numbered down the columns: with 16 rows, row 2 of column 3 is pixel
                // 50.
                const std::uint64_t p = c * rows + r;
                const T dr = rho - static_cast<T>(r), dc = gamma - static_cast<T>(c);
                const T d = std::sqrt(dr * dr + dc * dc);
                const T spectral = referenceSpectral(st.spectra[k], scene.cube, n, p);
                // Zero compactness takes the plain product. Adding 0 times the norm would turn the
                // distance into NaN wherever the norm had overflowed to infinity.
                const T distance =
                    compactness == 0.0 ? d * spectral : d * (spectral + weight * referenceNorm(scene.cube, n, p));
                // The strict comparison does two jobs: an equal distance leaves the pixel with the
                // lower centre, and a NaN distance never claims one.
                if (st.distances[p] > distance) {
                    st.distances[p] = distance;
                    st.labels[p] = static_cast<double>(k) + 1.0;
                }
            }
    }
}

// Rebuilds every centre as the mean position and mean spectrum of the pixels that carry its label.
// It reads the labels left by referenceAssign, so it must follow it in a round.
template <class T>
void referenceUpdate(const Scene<T>& scene, ReferenceState<T>& st)
{
    const std::uint64_t rows = scene.shape.rows, cols = scene.shape.cols, n = rows * cols;
    for (auto& c : st.centers) c = ClusterCenter<T>{};
    for (auto& s : st.spectra) std::fill(s.begin(), s.end(), T(0));
    // Pixels are added in storage order, since floating-point sums depend on the order of their
    // terms.
    for (std::uint64_t c = 0; c < cols; ++c)
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t p = c * rows + r;
            // Unclaimed pixels enter no mean; without this test, label 0 would wrap to a huge
            // index below.
            if (st.labels[p] == 0.0) continue;
            const auto k = static_cast<std::size_t>(st.labels[p]) - 1;
            for (std::size_t b = 0; b < st.spectra[k].size(); ++b) st.spectra[k][b] += scene.cube[b * n + p];
            st.centers[k].row += static_cast<T>(r);
            st.centers[k].col += static_cast<T>(c);
            st.centers[k].count += 1;
        }
    for (std::size_t k = 0; k < st.centers.size(); ++k) {
        // A centre without pixels keeps the zeros set above instead of dividing by 0. Its all-zero
        // spectrum then makes every distance NaN, so it claims nothing in later rounds.
        if (st.centers[k].count == 0) continue;
        const T count = static_cast<T>(st.centers[k].count);
        st.centers[k].row /= count;
        st.centers[k].col /= count;
        // Each sum is divided directly; multiplying by a rounded reciprocal could change the last
        // bit.
        for (T& v : st.spectra[k]) v /= count;
    }
}

} // namespace

// Runs engine and reference side by side from the same seeds and compares them after each half of
// a round, so a difference shows up at the step that caused it.
TYPED_TEST(slicAssignment, RoundsMatchThePairByPairDefinitionToTheLastBit)
{
    using T = TypeParam;
    const struct {
        const char* name;
        Values values;
        std::uint64_t k;
        double compactness;
    } cases[] = {
        {"positive", Values::Positive, 12, 0.0},
        {"blocks", Values::Blocks, 5, 0.0},
        {"zeros, negatives and NaN", Values::ZerosNegativesAndNaN, 12, 0.0},
        {"one large window", Values::Positive, 1, 0.0},
        {"positive, compact", Values::Positive, 12, 0.05},
        {"blocks, very compact", Values::Blocks, 5, 10.0},
        {"zeros, negatives and NaN, compact", Values::ZerosNegativesAndNaN, 12, 0.05},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scene<T> scene = randomScene<T>(tc.values, 11);
        auto engine = scene.engine(tc.k, 4, nullptr, tc.compactness);
        engine.placeSeeds();
        engine.perturbSeeds();
        // Copied after the seeds have been placed and moved, because the reference has no seeding
        // of its own.
        ReferenceState<T> ref{engine.centers, engine.centerSpectra, engine.labels, {}};
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            engine.assignPixels();
            referenceAssign(scene, engine.gridStep, ref, tc.compactness);
            ASSERT_EQ(engine.distances.size(), ref.distances.size());
            // Guards against an empty success: two sides that both claim almost nothing would also
            // agree.
            std::size_t claimed = 0;
            for (std::size_t p = 0; p < ref.labels.size(); ++p) {
                ASSERT_EQ(engine.labels[p], ref.labels[p]) << "pixel " << p;
                ASSERT_TRUE(sameValue(engine.distances[p], ref.distances[p]))
                    << "pixel " << p << ": " << engine.distances[p] << " vs " << ref.distances[p];
                claimed += ref.labels[p] != 0.0;
            }
            EXPECT_GT(claimed, ref.labels.size() / 2);
            engine.updateCenters();
            referenceUpdate(scene, ref);
            for (std::size_t k = 0; k < ref.centers.size(); ++k) {
                ASSERT_TRUE(sameValue(engine.centers[k].row, ref.centers[k].row)) << "centre " << k;
                ASSERT_TRUE(sameValue(engine.centers[k].col, ref.centers[k].col)) << "centre " << k;
                ASSERT_EQ(engine.centers[k].count, ref.centers[k].count) << "centre " << k;
                for (std::size_t b = 0; b < ref.spectra[k].size(); ++b)
                    ASSERT_TRUE(sameValue(engine.centerSpectra[k][b], ref.spectra[k][b]))
                        << "centre " << k << " band " << b;
            }
        }
    }
}

// Aims at pairs whose distances are so close that any shortcut in the engine could pick the wrong
// centre, and at values near the ends of the range such a shortcut can handle.
TYPED_TEST(slicAssignment, PairsCloseToTiesAndAtTheEdgesOfPositiveValuesMatchThePairByPairDefinition)
{
    using T = TypeParam;
    const T eps = std::numeric_limits<T>::epsilon();
    // Four regions of nearly one spectrum and pixels nearly their region's,
    // so that many pairs come within rounding of each other; every third
    // column repeats its neighbour (exact ties). `edge` puts values at the
    // ends of the range where the floor applies or just outside it, and
    // `special` sprinkles zeros, negatives and NaN.
    struct Case {
        const char* name;
        std::uint64_t bands;
        // Size of the values: each band's base lies between 0.6 and 1.4 times this.
        double scale;
        // Relative difference between the four regions; pixels stray from their region's spectrum
        // by up to half as much.
        double spread;
        // Sign of the exponent for the planted edge values: -1 plants 2^-30 and 2^-31, 1 plants
        // 2^30 and 2^31, and 0 plants none.
        int edge;
        bool special;
        double compactness = 0.0;
    };
    // With a compactness the floor settles pairs against a bound that holds
    // the spatial term as well.
    const Case cases[] = {
        {"a few ulps apart", 9, 1.0, 8.0 * eps, 0, false},
        {"a hundred ulps apart", 3, 1.0, 1e2 * eps, 0, false},
        {"a thousand ulps apart", 9, 1.0, 1e3 * eps, 0, false},
        {"ten thousand ulps apart", 2, 1.0, 1e4 * eps, 0, false},
        {"a part in a thousand", 9, 1.0, 1e-3, 0, false},
        {"many bands, close", 400, 1.0, 3e2 * eps, 0, false},
        {"tiny values", 7, std::ldexp(1.0, -29), 1e-4, -1, false},
        {"huge values", 7, std::ldexp(1.0, 29), 1e-4, 1, false},
        {"close, with zeros, negatives and NaN", 9, 1.0, 1e2 * eps, 0, true},
        {"a part in a thousand, compact", 9, 1.0, 1e-3, 0, false, 1e-9},
        {"a thousand ulps apart, compact", 9, 1.0, 1e3 * eps, 0, false, 1e-3},
        {"huge values, compact", 7, std::ldexp(1.0, 29), 1e-4, 1, false, 1e-6},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::uint64_t rows = 16, cols = 18;
        Scene<T> scene(rows, cols, tc.bands);
        std::mt19937 random(23);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<double> region(4 * tc.bands);
        for (std::uint64_t b = 0; b < tc.bands; ++b) {
            // The base is drawn once per band and shared by all four regions, so that only spread
            // sets them apart.
            const double base = tc.scale * (1.0 + 0.4 * uniform(random));
            for (int q = 0; q < 4; ++q) region[q * tc.bands + b] = base * (1.0 + tc.spread * uniform(random));
        }
        for (std::uint64_t c = 0; c < cols; ++c)
            for (std::uint64_t r = 0; r < rows; ++r)
                for (std::uint64_t b = 0; b < tc.bands; ++b) {
                    // Splits the 16 x 18 image into quadrants: row 10, column 3 gives 1 * 2 + 0,
                    // region 2.
                    const std::uint64_t q = (r / 8) * 2 + c / 9;
                    double v = region[q * tc.bands + b] * (1.0 + 0.5 * tc.spread * uniform(random));
                    // Touches one value in five along the diagonals and alternates between the two
                    // powers, so both occur within one spectrum.
                    if (tc.edge != 0 && (r + c + b) % 5 == 0)
                        v = std::ldexp(1.0, tc.edge * ((r + b) % 2 == 0 ? 30 : 31));
                    // About one value in 41 is replaced, and the band decides whether it becomes
                    // zero, changes sign or turns into NaN.
                    if (tc.special && (r * 7 + c * 3 + b) % 41 == 0)
                        v = b % 3 == 0 ? 0.0 : (b % 3 == 1 ? -v : std::numeric_limits<double>::quiet_NaN());
                    scene.at(r, c, b) = static_cast<T>(v);
                }
        // Runs after the fill so that the source column is final. Columns 2, 5, 8 and so on copy
        // 1, 4 and 7, which are never overwritten themselves.
        for (std::uint64_t c = 2; c < cols; c += 3)
            for (std::uint64_t r = 0; r < rows; ++r)
                for (std::uint64_t b = 0; b < tc.bands; ++b) scene.at(r, c, b) = scene.at(r, c - 1, b);
        auto engine = scene.engine(12, 5, nullptr, tc.compactness);
        engine.placeSeeds();
        // The seeds are used where they were placed, without the perturbation step.
        ReferenceState<T> ref{engine.centers, engine.centerSpectra, engine.labels, {}};
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            engine.assignPixels();
            referenceAssign(scene, engine.gridStep, ref, tc.compactness);
            for (std::size_t p = 0; p < ref.labels.size(); ++p) {
                ASSERT_EQ(engine.labels[p], ref.labels[p]) << "pixel " << p;
                ASSERT_TRUE(sameValue(engine.distances[p], ref.distances[p])) << "pixel " << p;
            }
            engine.updateCenters();
            referenceUpdate(scene, ref);
        }
    }
}

// Checks that whatever the engine carries from one round to the next is dropped for a centre whose
// values have changed, however small the change.
TYPED_TEST(slicAssignment, ACentreChangedBetweenRoundsIsExaminedAfresh)
{
    using T = TypeParam;
    // Rounds without an update between them leave every centre as it was;
    // then one centre changes in a single band value, another only in its
    // position, a third in the sign of a zero, and one moves out of reach of
    // every pixel and back.
    Scene<T> scene = randomScene<T>(Values::Positive, 17);
    auto engine = scene.engine(12, 4);
    engine.placeSeeds();
    engine.perturbSeeds();
    ReferenceState<T> ref{engine.centers, engine.centerSpectra, engine.labels, {}};
    // Applies one edit to both states; editing only one side would make them differ for the wrong
    // reason.
    const auto change = [&](auto&& edit) {
        edit(engine.centers, engine.centerSpectra);
        edit(ref.centers, ref.spectra);
    };
    // Applied one per round, each on top of the earlier ones. The first changes nothing, and the
    // second moves a single value by one representable step, which a comparison with a tolerance
    // would miss.
    const std::function<void(std::vector<ClusterCenter<T>>&, std::vector<std::vector<T>>&)> edits[] = {
        [](auto&, auto&) {},
        [](auto&, auto& spectra) { spectra[3][2] = std::nextafter(spectra[3][2], T(2)); },
        [](auto& centers, auto&) { centers[5].row += T(0.25); },
        [](auto&, auto& spectra) {
            // A zero band makes every distance to a centre NaN, so centres 7 and 8 claim nothing
            // in this round.
            spectra[7][1] = T(0);
            spectra[8][1] = T(0);
        },
        [](auto&, auto& spectra) {
            // -0 compares equal to +0 although its bits differ, and centre 7 still claims nothing.
            // Centre 8 gets a non-zero value back and can compete again.
            spectra[7][1] = -T(0);
            spectra[8][1] = T(1);
        },
        [](auto& centers, auto&) { centers[9].col = T(1000); },
        [](auto& centers, auto&) { centers[9].col = T(4); },
    };
    // No update runs in this loop, so the edits are the only changes to the centres. Column 1000
    // puts centre 9 out of reach for one round, and column 4 brings it back in the next.
    for (std::size_t round = 0; round < std::size(edits); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        change(edits[round]);
        engine.assignPixels();
        referenceAssign(scene, engine.gridStep, ref);
        for (std::size_t p = 0; p < ref.labels.size(); ++p) {
            ASSERT_EQ(engine.labels[p], ref.labels[p]) << "pixel " << p;
            ASSERT_TRUE(sameValue(engine.distances[p], ref.distances[p])) << "pixel " << p;
        }
    }
}

TYPED_TEST(slicAssignment, WindowBoundsAreCutToTheImageAndTruncated)
{
    using T = TypeParam;
    // Identical spectra with no zero band give SID = 0, so D = 0 across the
    // whole window: exactly the window's pixels are claimed.
    struct Case {
        T col;
        std::uint64_t first;
        std::uint64_t last;
    };
    // With a reach of 5, column 10.7 gives 5.7 to 15.7, cut to 5 and 15. Column 2.5 starts at
    // -2.5, raised to 0, and ends at 7.5, cut to 7. Column 27.2 starts at 22.2, cut to 22, and its
    // end at 32.2 is held to the last column, 29.
    for (const Case& tc : {Case{T(10.7), 5, 15}, Case{T(2.5), 0, 7}, Case{T(27.2), 22, 29}}) {
        SCOPED_TRACE(tc.col);
        Scene<T> scene(1, 30, 2, T(3));
        auto engine = scene.engine(1);
        // The step and the single centre are set by hand in place of seeding, so the expected
        // bounds do not depend on how the engine derives them.
        engine.gridStep = 5;
        engine.centers = {ClusterCenter<T>{T(0), tc.col, 0}};
        engine.centerSpectra = {{T(3), T(3)}};
        engine.assignPixels();
        for (std::uint64_t c = 0; c < 30; ++c) {
            const bool inside = c >= tc.first && c <= tc.last;
            EXPECT_EQ(engine.labels[c], inside ? 1.0 : 0.0) << "column " << c;
            const T expected = inside ? T(0) : std::numeric_limits<T>::infinity();
            EXPECT_EQ(engine.distances[c], expected) << "column " << c;
        }
    }
}

TYPED_TEST(slicAssignment, ZeroBandValueLeavesThePixelUnclaimedAndOutOfTheMeans)
{
    using T = TypeParam;
    Scene<T> scene(3, 3, 2, T(2));
    // Only pixel 0 has a zero band, which makes its distance to every centre NaN.
    scene.at(0, 0, 1) = T(0);
    auto engine = scene.engine(1, 3);
    engine.placeSeeds();
    engine.perturbSeeds();
    engine.runIterations();
    EXPECT_EQ(engine.labels[0], 0.0);
    for (std::size_t p = 1; p < 9; ++p) EXPECT_EQ(engine.labels[p], 1.0) << "pixel " << p;
    // An unclaimed pixel may hold either value; the test only rules out a finite distance.
    EXPECT_TRUE(std::isnan(engine.distances[0]) || std::isinf(engine.distances[0]));
    ASSERT_EQ(engine.centers.size(), 1u);
    EXPECT_EQ(engine.centers[0].count, 8u);
    // The nine row indices add up to 9, and the missing pixel at (0, 0) takes nothing from that
    // sum, only from the count: 9 / 8. Had it been counted, the mean would be 1.
    EXPECT_EQ(engine.centers[0].row, T(9) / T(8));
    EXPECT_EQ(engine.centers[0].col, T(9) / T(8));
    EXPECT_EQ(engine.centerSpectra[0][0], T(2));
    // Eight values of 2 average to exactly 2; including the zero would give 16 / 9.
    EXPECT_EQ(engine.centerSpectra[0][1], T(2));
    // The unclaimed pixel is a region of its own, folded into label 1.
    engine.enforceConnectivity();
    for (double label : scene.labelMap) EXPECT_EQ(label, 1.0);
    EXPECT_EQ(scene.count, 1.0);
}

TYPED_TEST(slicAssignment, ACentreThatMeetsALowerOneLosesEveryTieAndThenItsPixels)
{
    using T = TypeParam;
    // Centres 0 and 1 both move to (1, 1) on a constant image; every pixel is
    // at D = 0 from both, and the lower index keeps it.
    Scene<T> scene(4, 60, 2, T(1));
    auto engine = scene.engine(40);
    engine.placeSeeds();
    engine.perturbSeeds();
    // The rest of the test rests on the two centres coinciding, so it stops here if seeding ever
    // places them apart.
    ASSERT_EQ(engine.centers[1].row, engine.centers[0].row);
    ASSERT_EQ(engine.centers[1].col, engine.centers[0].col);
    engine.assignPixels();
    // Label 2 belongs to centre 1. The count of label 1 below shows that the pixels went to centre
    // 0 and were not simply left unclaimed.
    EXPECT_EQ(std::count(engine.labels.begin(), engine.labels.end(), 2.0), 0);
    EXPECT_GT(std::count(engine.labels.begin(), engine.labels.end(), 1.0), 0);
    engine.updateCenters();
    // Having lost every pixel, the centre is left with a zero count, position and spectrum, not
    // with its former values.
    EXPECT_EQ(engine.centers[1].count, 0u);
    EXPECT_EQ(engine.centers[1].row, T(0));
    EXPECT_EQ(engine.centers[1].col, T(0));
    for (T v : engine.centerSpectra[1]) EXPECT_EQ(v, T(0));
    // All-zero spectrum: every distance to it is NaN, so it claims nothing.
    engine.assignPixels();
    EXPECT_EQ(std::count(engine.labels.begin(), engine.labels.end(), 2.0), 0);
}

// Goes through the public entry point, so seeding, iterations and the final labelling are tested
// together; even with no iterations the map must come out with every pixel labelled.
TYPED_TEST(slicAssignment, WholeCallCoversTheImageWithOneLabelInTheDegenerateCases)
{
    using T = TypeParam;
    struct Case {
        const char* name;
        std::uint64_t rows;
        std::uint64_t cols;
        std::uint64_t k;
        std::uint64_t iterations;
    };
    const Case cases[] = {
        {"3 x 3, K = 1, no iteration", 3, 3, 1, 0},
        {"3 x 3, K = 1, one iteration", 3, 3, 1, 1},
        {"3 x 3, K = 1, five iterations", 3, 3, 1, 5},
        {"no iteration leaves every pixel unassigned", 40, 50, 30, 0},
    };
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(0.5, 1.5);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scene<T> scene(tc.rows, tc.cols, 3);
        // Values from 0.5 to 1.5 contain no zero, so no distance turns into NaN because of the
        // data.
        for (T& v : scene.cube) v = static_cast<T>(uniform(random));
        for (T& v : scene.guide) v = static_cast<T>(uniform(random));
        kap::superpixels::segmentSuperpixels(scene.guide.data(), SegmentationParams{tc.k, tc.iterations}, scene.shape,
                                             scene.cube.data(), scene.labelMap.data(), &scene.count);
        for (double label : scene.labelMap) ASSERT_EQ(label, 1.0);
        EXPECT_EQ(scene.count, 1.0);
    }
}

// Bad arguments must be refused when the engine is created, before any image data is worked on.
TEST(slicEngine, RefusesAnEmptyImageNoSuperpixelsAndABadCompactness)
{
    Scene<double> scene(4, 4, 1);
    EXPECT_THROW(scene.engine(0), std::invalid_argument);
    // NaN needs a check of its own kind, because it fails every ordered comparison and would slip
    // past a plain test for negative values.
    for (double compactness : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(scene.engine(3, 1, nullptr, compactness), std::invalid_argument) << compactness;
    // Finite in double, beyond the largest single-precision value.
    Scene<float> single(4, 4, 1);
    // The largest float is about 3.4e38, so 1e39 has no finite single-precision value although it
    // is an ordinary double.
    EXPECT_THROW(single.engine(3, 1, nullptr, 1e39), std::invalid_argument);
    Scene<double> empty(0, 4, 1);
    EXPECT_THROW(empty.engine(3), std::invalid_argument);
}
