/*
 * Checks the step that denoises groups of patches and adds the results into shared per-patch sums
 * and hit counts. Seeded random groups go through two routes: estimateOne, called key by key, and
 * groupEstimationPhase, which works in batches on several threads. The sums are compared byte by
 * byte, because overlapping groups make floating-point totals depend on the order of addition.
 * Both outputs accumulate, so the tests hand in zeroed arrays. Two simpler tests use noise levels
 * whose result is known beforehand.
 */
#include "ngmeet_group_estimation.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace kap::ngmeet {
namespace {

// Random patches and groups whose members overlap heavily, so that the
// order in which groups are added shows in the last bits of patchSum.
template <class T>
struct Groups {
    int patchLength;
    int patchCount;
    int keyCount;
    int groupSize;
    std::vector<T> patchMatrix;
    std::vector<T> patchSigma;
    std::vector<int> keyPatchIndex;
    std::vector<int> groupTable;

    // Small groups by default; large ones make LAPACK use its blocked
    // paths, where a library unsafe for concurrent calls shows.
    explicit Groups(T level, int length = 12, int patches = 30, int keys = 40, int members = 9)
        : patchLength(length), patchCount(patches), keyCount(keys), groupSize(members)
    {
        std::mt19937 random(17);
        std::normal_distribution<double> normal;
        // Patch q fills the patchLength entries from q * patchLength on, so the tests find entry i
        // of patch q at q * patchLength + i.
        patchMatrix.resize(static_cast<std::size_t>(patchLength * patchCount));
        for (T& v : patchMatrix) v = static_cast<T>(normal(random));
        patchSigma.assign(static_cast<std::size_t>(patchCount), level);
        // Patches 0, 3, 6 and so on get half the level, so the patches of a group differ in noise.
        // A level of 0 stays 0 throughout, which the no-noise test needs.
        for (std::size_t q = 0; q < patchSigma.size(); q += 3) patchSigma[q] = level * T(0.5);
        std::vector<int> all(static_cast<std::size_t>(patchCount));
        std::iota(all.begin(), all.end(), 0);
        // With the default sizes, 40 keys of 9 members make 360 memberships over 30 patches, 12
        // per patch on average.
        for (int key = 0; key < keyCount; ++key) {
            std::shuffle(all.begin(), all.end(), random);
            keyPatchIndex.push_back(all[0]);
            // The members are the front of a permutation, so a patch occurs at most once in a
            // group. This needs groupSize <= patchCount, or the range would run past the end of
            // all. The key's own patch, all[0], is the first member.
            groupTable.insert(groupTable.end(), all.begin(), all.begin() + groupSize);
        }
    }

    // The result points into this object's vectors, so the Groups object must outlive it and stay
    // unchanged while it is used.
    GroupInputs<T> inputs() const
    {
        GroupInputs<T> in;
        in.keyPatchIndex = keyPatchIndex.data();
        in.groupTable = groupTable.data();
        in.patchSigma = patchSigma.data();
        in.patchMatrix = patchMatrix.data();
        in.groupSize = groupSize;
        in.wnnmConstant = T(1.5);
        in.patchLength = patchLength;
        return in;
    }
    std::size_t elements() const { return patchMatrix.size(); }
    std::size_t hitCounts() const { return static_cast<std::size_t>(patchCount); }
};

// Overloads on the element type give the typed tests one name for the two precision-specific entry
// points.
void estimateOne(const GroupInputs<float>& in, int key, float* sum, int* hits)
{
    nlPatEstimationSingle(in, key, sum, hits);
}
void estimateOne(const GroupInputs<double>& in, int key, double* sum, int* hits)
{
    nlPatEstimationDouble(in, key, sum, hits);
}

template <class T>
class ngmeetGroupEstimation : public ::testing::Test {
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ngmeetGroupEstimation, Precisions);

TYPED_TEST(ngmeetGroupEstimation, OverwhelmingNoiseLeavesTheGroupMean)
{
    using T = TypeParam;
    // Even the halved level, 500, dwarfs patch entries of about unit size, so nothing but the
    // group mean can survive the shrinking.
    const Groups<T> groups(T(1e3));
    std::vector<T> sum(groups.elements(), T(0));
    std::vector<int> hits(groups.hitCounts(), 0);
    estimateOne(groups.inputs(), 0, sum.data(), hits.data());
    const std::size_t d = static_cast<std::size_t>(groups.patchLength);
    for (std::size_t i = 0; i < d; ++i) {
        T mean = 0;
        // The mean is added up in member order and in T itself: the comparison below is exact, and
        // another order or precision could round differently.
        for (int t = 0; t < groups.groupSize; ++t)
            mean +=
                groups.patchMatrix[static_cast<std::size_t>(groups.groupTable[static_cast<std::size_t>(t)]) * d + i];
        mean /= static_cast<T>(groups.groupSize);
        for (int t = 0; t < groups.groupSize; ++t) {
            const std::size_t member = static_cast<std::size_t>(groups.groupTable[static_cast<std::size_t>(t)]);
            EXPECT_EQ(sum[member * d + i], mean);
            // Only key 0 was run and its members are distinct, so the count is exactly 1 and the
            // sum is a single estimate.
            EXPECT_EQ(hits[member], 1);
        }
    }
}

TYPED_TEST(ngmeetGroupEstimation, NoNoiseReproducesEveryPatch)
{
    using T = TypeParam;
    const Groups<T> groups(T(0));
    std::vector<T> sum(groups.elements(), T(0));
    std::vector<int> hits(groups.hitCounts(), 0);
    // Without noise each membership adds the patch itself, so the sum is the hit count times the
    // patch, up to rounding.
    groupEstimationPhase(groups.inputs(), static_cast<std::size_t>(groups.keyCount), sum.data(), hits.data());
    const double tolerance = sizeof(T) == 4 ? 1e-4 : 1e-12;
    const std::size_t d = static_cast<std::size_t>(groups.patchLength);
    for (std::size_t e = 0; e < sum.size(); ++e) {
        // e / d is the patch that entry e belongs to: with d = 12, entry 25 lies in patch 2.
        // Patches that no group drew have zero hits and would divide by zero.
        if (hits[e / d] > 0) {
            EXPECT_NEAR(sum[e] / static_cast<T>(hits[e / d]), groups.patchMatrix[e], tolerance);
        }
    }
}

template <class T>
void expectBatchedMatchesSequential(const Groups<T>& groups)
{
    const GroupInputs<T> in = groups.inputs();
    std::vector<T> sequentialSum(groups.elements(), T(0));
    std::vector<int> sequentialHits(groups.hitCounts(), 0);
    for (int key = 0; key < groups.keyCount; ++key) estimateOne(in, key, sequentialSum.data(), sequentialHits.data());

    // hardware_concurrency may return 0 when the count is unknown; the floor of 4 also keeps
    // several workers in play on small machines.
    const unsigned many = std::max(4u, std::thread::hardware_concurrency());
    // Batches of one key, of two or three keys, and of all keys at once.
    const std::size_t few = 3 * static_cast<std::size_t>(groups.patchLength * (groups.groupSize + 1));
    // Sizes count matrix elements, not keys: for the default groups few is 3 * 12 * 10 = 360. A
    // size of 1 is smaller than a single group, yet the phase must still advance by one key.
    const std::size_t batches[] = {1, few, kDefaultBatchElements};
    for (std::size_t threads : {std::size_t(1), std::size_t(2), std::size_t(many)}) {
        // The limit lasts as long as this object, so it is lifted before the next thread count is
        // set.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        for (std::size_t batch : batches) {
            std::vector<T> sum(groups.elements(), T(0));
            std::vector<int> hits(groups.hitCounts(), 0);
            groupEstimationPhase(in, static_cast<std::size_t>(groups.keyCount), sum.data(), hits.data(), batch);
            EXPECT_EQ(hits, sequentialHits) << threads << " threads, batch " << batch;
            EXPECT_EQ(0, std::memcmp(sum.data(), sequentialSum.data(), sum.size() * sizeof(T)))
                << threads << " threads, batch " << batch;
        }
    }
}

TYPED_TEST(ngmeetGroupEstimation, BatchedPhaseMatchesTheSequentialPassBitForBit)
{
    expectBatchedMatchesSequential(Groups<TypeParam>(TypeParam(0.4)));
}

// Two groups of 60 out of 90 patches share at least 30 of them, so concurrent groups are bound to
// add to the same sums.
TYPED_TEST(ngmeetGroupEstimation, LargeGroupsMatchTheSequentialPassOnAnyThreadCount)
{
    // 5 x 5 patches over 6 subspace bands, 60 members: sizes of a real run.
    expectBatchedMatchesSequential(Groups<TypeParam>(TypeParam(0.2), 150, 90, 48, 60));
}

TYPED_TEST(ngmeetGroupEstimation, BuffersKeptAcrossCallsOfOtherSizesGiveTheBitsOfFreshOnes)
{
    using T = TypeParam;
    // What a driver does over its iterations: one set of buffers for calls
    // whose D and g change, in several batches each.
    const Groups<T> large(T(0.2), 150, 90, 48, 60);
    const Groups<T> small(T(0.4));
    GroupEstimationBuffers<T> kept;
    // Small, large, small: the kept buffers first have to grow, then serve a smaller call while
    // still holding leftovers of the larger one.
    for (const Groups<T>* groups : {&small, &large, &small}) {
        const GroupInputs<T> in = groups->inputs();
        const std::size_t keys = static_cast<std::size_t>(groups->keyCount);
        // This is 600 elements for the small groups and 45750 for the large ones, so the 40 or 48
        // keys take several batches and the buffers are reused within a call too.
        const std::size_t batch = 5 * static_cast<std::size_t>(groups->patchLength * (groups->groupSize + 1));
        std::vector<T> freshSum(groups->elements(), T(0)), keptSum(groups->elements(), T(0));
        std::vector<int> freshHits(groups->hitCounts(), 0), keptHits(groups->hitCounts(), 0);
        groupEstimationPhase(in, keys, freshSum.data(), freshHits.data(), batch);
        groupEstimationPhase(in, keys, keptSum.data(), keptHits.data(), batch, CallProgress::none(), &kept);
        EXPECT_EQ(keptHits, freshHits);
        EXPECT_EQ(0, std::memcmp(keptSum.data(), freshSum.data(), keptSum.size() * sizeof(T)));
    }
}

} // namespace
} // namespace kap::ngmeet
