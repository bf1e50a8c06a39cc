// Block matching: for every key patch, the g candidates of its search
// window whose guide patches lie closest to the key's (squared Euclidean
// distance on the single-band guide image), most similar first.
#pragma once

#include "kap_progress.h"
#include "ngmeet_grid.h"

#include <vector>

namespace kap::ngmeet {

// One candidate while its key is being matched.
template <class T>
struct Candidate {
    T distance;
    int position; // place in the key's window order
};

// Orders by distance, then by window position, so equal distances keep the
// window order (left column first, then upper row). A NaN distance sorts
// after every number, which keeps the order total (and the sort in bounds)
// even if the data hold NaN.
template <class T>
bool closerCandidate(const Candidate<T>& x, const Candidate<T>& y)
{
    const bool xNan = x.distance != x.distance;
    const bool yNan = y.distance != y.distance;
    if (xNan != yNan) return yNan;
    if (!xNan && x.distance != y.distance) return x.distance < y.distance;
    return x.position < y.position;
}

// Writes the group of key `key` to groupTable[key * groupSize ...]. Nothing
// is written when groupSize < 1. `scratch` is reused between calls.
// Needs groupSize <= windows.neighborCount[key].
template <class T>
void blockMatch(const T* guidePatches, const SearchWindows& windows, int groupSize, int guideLength, int key,
                int* groupTable, std::vector<Candidate<T>>& scratch);

// blockMatch for every key, keys spread over the worker threads; each key
// writes only its own row of groupTable. When `progress` asks the call to
// stop, the keys not started are skipped and kap::Interrupted is thrown.
template <class T>
void blockMatchPhase(const T* guidePatches, const SearchWindows& windows, int groupSize, int guideLength,
                     int* groupTable, CallProgress& progress = CallProgress::none());

} // namespace kap::ngmeet
