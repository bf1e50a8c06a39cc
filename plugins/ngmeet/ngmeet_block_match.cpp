#include "ngmeet_block_match.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <cstddef>

namespace kap::ngmeet {

template <class T>
void blockMatch(const T* guidePatches, const SearchWindows& windows, int groupSize, int guideLength, int key,
                int* groupTable, std::vector<Candidate<T>>& scratch)
{
    const std::size_t k = static_cast<std::size_t>(key);
    const std::size_t length = static_cast<std::size_t>(guideLength);
    const std::size_t count = static_cast<std::size_t>(windows.neighborCount[k]);
    const int* candidates = windows.neighborTable.data() + k * windows.slotSize;
    const T* keyPatch = guidePatches + static_cast<std::size_t>(windows.keyPatchIndex[k]) * length;

    scratch.resize(count);
    for (std::size_t t = 0; t < count; ++t) {
        const T* other = guidePatches + static_cast<std::size_t>(candidates[t]) * length;
        T distance = 0;
        for (std::size_t d = 0; d < length; ++d) {
            const T diff = keyPatch[d] - other[d];
            distance += diff * diff;
        }
        scratch[t] = Candidate<T>{distance, static_cast<int>(t)};
    }
    if (groupSize < 1) return;
    // The order is total, so only the leading groupSize need sorting.
    const std::size_t g = static_cast<std::size_t>(groupSize);
    std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(g), scratch.end(),
                      closerCandidate<T>);
    int* group = groupTable + k * g;
    for (std::size_t t = 0; t < g; ++t) group[t] = candidates[scratch[t].position];
}

template <class T>
void blockMatchPhase(const T* guidePatches, const SearchWindows& windows, int groupSize, int guideLength,
                     int* groupTable, CallProgress& progress)
{
    tbb::enumerable_thread_specific<std::vector<Candidate<T>>> scratch(
        [&] { return std::vector<Candidate<T>>(windows.slotSize); });
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, windows.keyCount(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            if (progress.cancelOnStop(context)) return;
            std::vector<Candidate<T>>& local = scratch.local();
            for (std::size_t key = range.begin(); key != range.end(); ++key)
                blockMatch(guidePatches, windows, groupSize, guideLength, static_cast<int>(key), groupTable, local);
        },
        tbb::auto_partitioner(), context);
    CallProgress::throwIfCancelled(context);
}

#define KAP_NGMEET_INSTANTIATE(T)                                                                                      \
    template void blockMatch<T>(const T*, const SearchWindows&, int, int, int, int*, std::vector<Candidate<T>>&);      \
    template void blockMatchPhase<T>(const T*, const SearchWindows&, int, int, int*, CallProgress&);
KAP_NGMEET_INSTANTIATE(float)
KAP_NGMEET_INSTANTIATE(double)
#undef KAP_NGMEET_INSTANTIATE

} // namespace kap::ngmeet
