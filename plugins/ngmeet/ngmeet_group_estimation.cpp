#include "ngmeet_group_estimation.h"

#include "lapack_threading.h"
#include "large_array.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>

namespace kap::ngmeet {

namespace {

template <class T>
const int* groupMembers(const GroupInputs<T>& in, int key)
{
    return in.groupTable + static_cast<std::size_t>(key) * static_cast<std::size_t>(in.groupSize);
}

// One thread's centred matrix and SVD workspace, sized for D x g.
template <class T>
struct GroupWorkspace {
    explicit GroupWorkspace(GroupShape shape)
        : centred(static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.columns)), wnnm(shape)
    {
    }
    // Grows the storage for a larger D x g; what it holds is never read.
    void reserve(GroupShape shape)
    {
        centred.resize(static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.columns));
        wnnm.reserve(shape);
    }
    AlignedBuffer<T> centred;
    WnnmWorkspace<T> wnnm;
};

// Slot of one key's results in a batch: the mean, then X, each on a line.
template <class T>
struct SlotLayout {
    std::size_t meanLength;
    std::size_t stride;
};

template <class T>
SlotLayout<T> slotLayout(const GroupInputs<T>& in)
{
    const std::size_t d = static_cast<std::size_t>(in.patchLength);
    const std::size_t g = static_cast<std::size_t>(in.groupSize);
    return {alignedCount<T>(d), alignedCount<T>(d) + alignedCount<T>(d * g)};
}

template <class T>
void nlPatEstimation(const GroupInputs<T>& in, int key, T* patchSum, int* patchHits)
{
    const GroupShape shape{in.patchLength, in.groupSize};
    GroupWorkspace<T> workspace(shape);
    const SlotLayout<T> layout = slotLayout(in);
    AlignedBuffer<T> slot(layout.stride);
    estimateGroup(in, key, slot.data(), workspace.centred.data(), slot.data() + layout.meanLength, workspace.wnnm);
    accumulateGroup(in, key, slot.data(), slot.data() + layout.meanLength, patchSum, patchHits);
}

} // namespace

template <class T>
struct GroupEstimationBuffers<T>::Storage {
    // Buffer `which` with room for at least `count` elements.
    T* batch(int which, std::size_t count)
    {
        LargeArray<T>& buffer = batches[which];
        if (buffer.size() < count) buffer = LargeArray<T>(count);
        return buffer.data();
    }
    LargeArray<T> batches[2];
    tbb::enumerable_thread_specific<GroupWorkspace<T>> workspaces{[] { return GroupWorkspace<T>(GroupShape{1, 1}); }};
};

template <class T>
GroupEstimationBuffers<T>::GroupEstimationBuffers() : storage_(std::make_unique<Storage>())
{
}

template <class T>
GroupEstimationBuffers<T>::~GroupEstimationBuffers() = default;

template <class T>
void estimateGroup(const GroupInputs<T>& in, int key, T* mean, T* centred, T* shrunk, WnnmWorkspace<T>& workspace)
{
    const std::size_t d = static_cast<std::size_t>(in.patchLength);
    const std::size_t g = static_cast<std::size_t>(in.groupSize);
    const int* members = groupMembers(in, key);
    std::fill(mean, mean + d, T(0));
    for (std::size_t t = 0; t < g; ++t) {
        const T* patch = in.patchMatrix + static_cast<std::size_t>(members[t]) * d;
        for (std::size_t i = 0; i < d; ++i) mean[i] += patch[i];
    }
    const T count = static_cast<T>(in.groupSize);
    for (std::size_t i = 0; i < d; ++i) mean[i] /= count;
    for (std::size_t t = 0; t < g; ++t) {
        const T* patch = in.patchMatrix + static_cast<std::size_t>(members[t]) * d;
        T* column = centred + t * d;
        for (std::size_t i = 0; i < d; ++i) column[i] = patch[i] - mean[i];
    }
    const T level = in.patchSigma[in.keyPatchIndex[key]];
    wnnm(centred, in.wnnmConstant, level, GroupShape{in.patchLength, in.groupSize}, shrunk, workspace);
}

namespace {

// What accumulateGroup does for the members in patches [begin, end) only.
template <class T>
void accumulateMembers(const GroupInputs<T>& in, int key, const T* mean, const T* shrunk, T* patchSum,
                       int* patchHits, std::size_t begin, std::size_t end)
{
    const std::size_t d = static_cast<std::size_t>(in.patchLength);
    const std::size_t g = static_cast<std::size_t>(in.groupSize);
    const int* members = groupMembers(in, key);
    for (std::size_t t = 0; t < g; ++t) {
        const std::size_t member = static_cast<std::size_t>(members[t]);
        if (member < begin || member >= end) continue;
        T* sum = patchSum + member * d;
        const T* column = shrunk + t * d;
        // A member's first group writes its sums without reading them, the
        // same arithmetic on a sum of zero, so they need no clearing.
        if (patchHits[member] == 0)
            for (std::size_t i = 0; i < d; ++i) sum[i] = (T(0) + column[i]) + mean[i];
        else
            for (std::size_t i = 0; i < d; ++i) sum[i] = (sum[i] + column[i]) + mean[i];
        patchHits[member] += 1;
    }
}

// Patches per run of a batch's accumulation.
constexpr std::size_t kAccumulationRun = 1024;

} // namespace

template <class T>
void accumulateGroup(const GroupInputs<T>& in, int key, const T* mean, const T* shrunk, T* patchSum, int* patchHits)
{
    accumulateMembers(in, key, mean, shrunk, patchSum, patchHits, 0, static_cast<std::size_t>(-1));
}

void nlPatEstimationSingle(const GroupInputs<float>& in, int key, float* patchSum, int* patchHits)
{
    nlPatEstimation(in, key, patchSum, patchHits);
}

void nlPatEstimationDouble(const GroupInputs<double>& in, int key, double* patchSum, int* patchHits)
{
    nlPatEstimation(in, key, patchSum, patchHits);
}

template <class T>
void groupEstimationPhase(const GroupInputs<T>& in, std::size_t keyCount, T* patchSum, int* patchHits,
                          std::size_t batchElements, CallProgress& progress, GroupEstimationBuffers<T>* buffers)
{
    if (keyCount == 0) return;
    const GroupShape shape{in.patchLength, in.groupSize};
    const SlotLayout<T> layout = slotLayout(in);
    // Two batch buffers share the budget: one is estimated into while the
    // other's results are being added. The batch size depends on the
    // problem only, never on the thread count; the result depends on
    // neither, only the memory does.
    const std::size_t batchKeys = std::clamp<std::size_t>(batchElements / 2 / layout.stride, 1, keyCount);
    // A buffer asks for the whole budget share when there is more than one
    // batch, so that kept buffers need not grow as D does. Every slot is
    // written in full before it is read, so nothing is cleared.
    const std::size_t bufferLength =
        batchKeys < keyCount ? std::max(batchKeys * layout.stride, batchElements / 2) : batchKeys * layout.stride;
    GroupEstimationBuffers<T> ownBuffers;
    typename GroupEstimationBuffers<T>::Storage& storage = (buffers ? *buffers : ownBuffers).storage();
    T* const batchBuffers[2] = {storage.batch(0, bufferLength),
                                batchKeys < keyCount ? storage.batch(1, bufferLength) : nullptr};
    auto& workspaces = storage.workspaces;

    // Estimates keys [begin, end) of the batch starting at `first`.
    auto estimateRange = [&](T* results, std::size_t first, std::size_t begin, std::size_t end) {
        GroupWorkspace<T>& local = workspaces.local();
        local.reserve(shape);
        for (std::size_t key = begin; key != end; ++key) {
            T* slot = results + (key - first) * layout.stride;
            estimateGroup(in, static_cast<int>(key), slot, local.centred.data(), slot + layout.meanLength, local.wnnm);
        }
    };
    // Adds a batch in increasing key order; batches are added one at a
    // time and in order, so every sum sees its terms in the order of a
    // single sequential pass. The patches the batch reaches are split into
    // fixed runs, added concurrently, each run taking all of the batch's
    // keys in order: no two runs touch the same sum, and the end of an
    // iteration does not wait for one thread to add its last batch.
    auto accumulateBatch = [&in, &layout, patchSum, patchHits](const T* results, std::size_t first, std::size_t last) {
        const int* members = groupMembers(in, static_cast<int>(first));
        const auto [lowest, highest] =
            std::minmax_element(members, members + (last - first) * static_cast<std::size_t>(in.groupSize));
        const std::size_t firstRun = static_cast<std::size_t>(*lowest) / kAccumulationRun;
        const std::size_t lastRun = static_cast<std::size_t>(*highest) / kAccumulationRun + 1;
        tbb::task_group_context context;
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(firstRun, lastRun, 1),
            [&](const tbb::blocked_range<std::size_t>& runs) {
                const std::size_t begin = runs.begin() * kAccumulationRun;
                const std::size_t end = runs.end() * kAccumulationRun;
                for (std::size_t key = first; key < last; ++key) {
                    const T* slot = results + (key - first) * layout.stride;
                    accumulateMembers(in, static_cast<int>(key), slot, slot + layout.meanLength, patchSum, patchHits,
                                      begin, end);
                }
            },
            tbb::auto_partitioner(), context);
    };
    // Nearly all the work is inside LAPACK; with a library that cannot take
    // concurrent calls the batch is estimated on this thread (same bits).
    const bool concurrent = linalg::concurrentCallsAreSafe();
    tbb::task_group accumulation;
    std::size_t batch = 0;
    for (std::size_t first = 0; first < keyCount; first += batchKeys, ++batch) {
        if (progress.stopRequested()) {
            accumulation.wait();
            throw Interrupted();
        }
        const std::size_t last = std::min(keyCount, first + batchKeys);
        T* batchResults = batchBuffers[batch % 2];
        if (concurrent) {
            tbb::task_group_context context;
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(first, last, 1),
                [&](const tbb::blocked_range<std::size_t>& range) {
                    estimateRange(batchResults, first, range.begin(), range.end());
                },
                tbb::auto_partitioner(), context);
        } else {
            estimateRange(batchResults, first, first, last);
        }
        // The previous batch must be added before this one, and its buffer
        // is the one the next batch will be estimated into.
        accumulation.wait();
        accumulation.run(
            [&accumulateBatch, batchResults, first, last] { accumulateBatch(batchResults, first, last); });
        progress.advance(last - first);
    }
    accumulation.wait();
}

#define KAP_NGMEET_INSTANTIATE(T)                                                                                      \
    template void estimateGroup<T>(const GroupInputs<T>&, int, T*, T*, T*, WnnmWorkspace<T>&);                         \
    template void accumulateGroup<T>(const GroupInputs<T>&, int, const T*, const T*, T*, int*);                        \
    template class GroupEstimationBuffers<T>;                                                                          \
    template void groupEstimationPhase<T>(const GroupInputs<T>&, std::size_t, T*, int*, std::size_t, CallProgress&,    \
                                          GroupEstimationBuffers<T>*);
KAP_NGMEET_INSTANTIATE(float)
KAP_NGMEET_INSTANTIATE(double)
#undef KAP_NGMEET_INSTANTIATE

} // namespace kap::ngmeet
