// Non-local group estimation: for every key patch, the patches of its group
// are centred on their mean, shrunk together (weighted nuclear norm, at the
// key patch's noise level), un-centred and added into patchSum, with one hit
// per member in patchHits. Every element of a patch is reached by the same
// groups, so the hits are counted once per patch (patchCount entries, zero
// at the start of an iteration); patchSum (patchLength x patchCount) needs
// no clearing: a patch's sums are written by its first group and are
// meaningful only where its hit count is not zero.
#pragma once

#include "kap_progress.h"
#include "ngmeet_wnnm.h"

#include <cstddef>
#include <memory>

namespace kap::ngmeet {

// Elements of group results held at once by the estimation phase.
inline constexpr std::size_t kDefaultBatchElements = std::size_t(1) << 24;

// What the estimation of one iteration reads.
template <class T>
struct GroupInputs {
    const int* keyPatchIndex = nullptr; // keyCount entries
    const int* groupTable = nullptr;    // groups of groupSize entries, one per key
    const T* patchSigma = nullptr;      // patchCount noise levels
    const T* patchMatrix = nullptr;     // patchLength x patchCount
    int groupSize = 0;                  // g members per group
    T wnnmConstant = 0;
    int patchLength = 0; // D
};

// The estimate of one group before it is added anywhere: mean (D) and
// the shrunk centred members X (D x g).
template <class T>
void estimateGroup(const GroupInputs<T>& in, int key, T* mean, T* centred, T* shrunk, WnnmWorkspace<T>& workspace);

// patchSum[e] = (patchSum[e] + X(d, t)) + mean[d] for e = member_t * D + d,
// with patchSum[e] read as 0 while patchHits[member_t] is 0, then
// patchHits[member_t] += 1; members in increasing t, d increasing inside.
template <class T>
void accumulateGroup(const GroupInputs<T>& in, int key, const T* mean, const T* shrunk, T* patchSum, int* patchHits);

// One key, estimated and accumulated, with temporaries of its own.
// Callers rely on these spellings; do not rename them.
void nlPatEstimationSingle(const GroupInputs<float>& in, int key, float* patchSum, int* patchHits);
void nlPatEstimationDouble(const GroupInputs<double>& in, int key, double* patchSum, int* patchHits);

// The batch buffers and per-thread workspaces of the phase, kept from one
// call to the next: fresh memory costs the system a page fault and a
// cleared page wherever it is first written, and the phase would otherwise
// take that cost again in every iteration. They grow when a call needs
// more; what they hold never reaches a result.
template <class T>
class GroupEstimationBuffers {
public:
    GroupEstimationBuffers();
    ~GroupEstimationBuffers();
    GroupEstimationBuffers(const GroupEstimationBuffers&) = delete;
    GroupEstimationBuffers& operator=(const GroupEstimationBuffers&) = delete;

    struct Storage;
    Storage& storage() { return *storage_; }

private:
    std::unique_ptr<Storage> storage_;
};

// The phase over keys [0, keyCount). The groups of a batch of keys are
// estimated concurrently (they only read patchMatrix and patchSigma); each
// batch is then added into patchSum and patchHits by one task, in
// increasing key order and after the batch before it, while the next batch
// is estimated. The sums therefore come out bit for bit as from one
// sequential pass over the keys, whatever the number of threads.
// `batchElements` bounds the memory held for group results. Every batch's
// keys are reported to `progress` once estimated; when it asks the call to
// stop, the next batch is not started and kap::Interrupted is thrown.
// Without `buffers` the call allocates its own.
template <class T>
void groupEstimationPhase(const GroupInputs<T>& in, std::size_t keyCount, T* patchSum, int* patchHits,
                          std::size_t batchElements = kDefaultBatchElements,
                          CallProgress& progress = CallProgress::none(), GroupEstimationBuffers<T>* buffers = nullptr);

} // namespace kap::ngmeet
