// A large working array of one driver call, allocated once for the largest
// iteration and never filled on the calling thread.
//
// The storage comes from the system as fresh pages, so whichever task first
// writes a part of it also takes its page faults; arrays that must start at
// zero are cleared in parallel, fixed chunks one per task. Like
// AlignedBuffer it starts on a cache line, so that a kernel choosing its
// path by alignment sees the same alignment in every run.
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

namespace kap::ngmeet {

template <class T>
class LargeArray {
public:
    LargeArray() = default;
    explicit LargeArray(std::size_t count) : size_(count)
    {
        if (count == 0) return;
        void* raw = std::aligned_alloc(kCacheLine, alignedCount<T>(count) * sizeof(T));
        if (raw == nullptr) throw std::bad_alloc();
        data_.reset(static_cast<T*>(raw));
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
