// A large working array of one driver call, allocated once for the largest
// iteration and never filled on the calling thread.
//
// The storage is never filled here, so whichever task first writes a part
// of it also takes its page faults; arrays that must start at zero are
// cleared in parallel, fixed chunks one per task. An array of a huge page or
// more starts on a huge-page boundary and asks the system for huge pages:
// a fresh 4 KiB page costs a fault (and on a virtual machine an exit) per
// 4 KiB, which over the patch matrices of a run adds up to a good part of a
// second. Like AlignedBuffer it starts at least on a cache line, so that a
// kernel choosing its path by alignment sees the same alignment in every
// run.
#pragma once

#include "aligned_buffer.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace kap::ngmeet {

inline constexpr std::size_t kHugePage = std::size_t(1) << 21;

template <class T>
class LargeArray {
public:
    LargeArray() = default;
    explicit LargeArray(std::size_t count) : size_(count)
    {
        if (count == 0) return;
        const std::size_t bytes = alignedCount<T>(count) * sizeof(T);
        const bool huge = bytes >= kHugePage;
        const std::size_t alignment = huge ? kHugePage : kCacheLine;
        const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
        void* raw = std::aligned_alloc(alignment, rounded);
        if (raw == nullptr) throw std::bad_alloc();
        data_.reset(static_cast<T*>(raw));
        // Advice only: where huge pages are not to be had, the array simply
        // keeps small ones.
        if (huge) (void)madvise(raw, rounded, MADV_HUGEPAGE);
    }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

    // Sets the first `count` elements to zero.
    void clear(std::size_t count)
    {
        constexpr std::size_t chunk = std::size_t(1) << 16;
        T* values = data_.get();
        tbb::task_group_context context;
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, std::min(count, size_), chunk),
            [values](const tbb::blocked_range<std::size_t>& range) {
                std::fill(values + range.begin(), values + range.end(), T(0));
            },
            tbb::auto_partitioner(), context);
    }

private:
    struct Free {
        void operator()(T* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<T[], Free> data_;
    std::size_t size_ = 0;
};

} // namespace kap::ngmeet
