// The array record behind the opaque zxArray handle, and the per-call arena
// that gives the host ownership of every array a plug-in creates.
#pragma once

#include "kap_host.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kaphost::detail {
// Frees heap storage, or unmaps `mappedBytes` of mapped pages.
struct StorageDeleter {
    std::size_t mappedBytes = 0;
    void operator()(void* p) const noexcept;
};
} // namespace kaphost::detail

struct zxArray_tag {
    zxArray_tag();
    ~zxArray_tag();
    zxArray_tag(const zxArray_tag&) = delete;
    zxArray_tag& operator=(const zxArray_tag&) = delete;

    zxClassID classId = zxUNKNOWN_CLASS;
    // Stored dimensions (at least two) followed by 1s up to three entries,
    // so that zxGetDimensions can always be read up to its third entry.
    std::vector<std::uint64_t> dims;
    std::uint64_t rank = 0;
    std::uint64_t count = 0;
    std::unique_ptr<void, kaphost::detail::StorageDeleter> storage; // null for a view
    void* data = nullptr;
};

namespace kaphost::detail {

// While a plug-in call runs on a thread, the arrays created on that thread
// are owned by the call's arena; the call then hands out the ones the
// plug-in stored as outputs and frees the rest.
class CallArena {
public:
    CallArena();
    ~CallArena();
    CallArena(const CallArena&) = delete;
    CallArena& operator=(const CallArena&) = delete;

    // Takes an array created during the call; null when this arena did not create it.
    zxArray* adopt(std::unique_ptr<zxArray> array);
    std::unique_ptr<zxArray> release(const zxArray* array);

    static CallArena* current();

private:
    std::vector<std::unique_ptr<zxArray>> arrays_;
    CallArena* previous_;
};

// Creates a zero-filled array; owned by the current arena when there is one.
std::unique_ptr<zxArray> newArray(zxClassID classId, const std::vector<std::uint64_t>& dims);
zxArray* handOut(std::unique_ptr<zxArray> array);

} // namespace kaphost::detail
