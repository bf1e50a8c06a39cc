// The array operations of the host interface.
#include "host_array.h"
#include "kaphost.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace {
std::atomic<long> liveArrays{0};

// Arrays of this size or more get pages of their own (page-aligned, so also
// 64-byte aligned); smaller ones come from the heap.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

// Mapped arrays are mapped in whole huge pages: every fresh 4 KiB page
// costs a fault (on a virtual machine an exit as well), some 5 microseconds,
// which on a 3 MB output is several milliseconds of a call that computes for
// a few more; the kernel clears a huge page in a small part of the 512
// faults it saves.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

// `bytes` of zeroed pages starting on a huge-page boundary, asking for huge
// pages; the length mapped goes to `mapped`.
void* mapZeroedPages(std::size_t bytes, std::size_t& mapped)
{
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // One huge page more than needed, so that a boundary lies inside; the
    // ends beyond it go back at once.
    const std::size_t length = rounded + kHugePage;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* first = static_cast<char*>(raw);
    const auto address = reinterpret_cast<std::uintptr_t>(first);
    char* start = first + ((kHugePage - address % kHugePage) % kHugePage);
    if (start > first) munmap(first, static_cast<std::size_t>(start - first));
    char* end = start + rounded;
    if (end < first + length) munmap(end, static_cast<std::size_t>(first + length - end));
    // Advice only: where huge pages are not to be had the array keeps small ones.
    (void)madvise(start, rounded, MADV_HUGEPAGE);
    mapped = rounded;
    return start;
}
} // namespace

zxArray_tag::zxArray_tag() { ++liveArrays; }
zxArray_tag::~zxArray_tag() { --liveArrays; }

namespace kaphost {

long liveArrayCount() { return liveArrays.load(); }

std::size_t elementSize(zxClassID classId)
{
    switch (classId) {
    case zxLOGICAL_CLASS:
    case zxINT8_CLASS:
    case zxUINT8_CLASS: return 1;
    case zxCHAR_CLASS:
    case zxINT16_CLASS:
    case zxUINT16_CLASS: return 2;
    case zxSINGLE_CLASS:
    case zxINT32_CLASS:
    case zxUINT32_CLASS: return 4;
    case zxDOUBLE_CLASS:
    case zxINT64_CLASS:
    case zxUINT64_CLASS: return 8;
    default: return 0;
    }
}

namespace {

std::unique_ptr<zxArray> describe(zxClassID classId, const std::vector<std::uint64_t>& dims)
{
    const std::size_t width = elementSize(classId);
    if (width == 0) throw std::invalid_argument("kaphost: unknown array class " + std::to_string(classId));
    auto array = std::make_unique<zxArray>();
    array->classId = classId;
    array->dims = dims;
    while (array->dims.size() < 2) array->dims.push_back(1);
    array->rank = array->dims.size();
    std::uint64_t count = 1;
    for (std::uint64_t d : array->dims) {
        if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / width / d)
            throw std::length_error("kaphost: array dimensions are too large");
        count *= d;
    }
    array->count = count;
    while (array->dims.size() < 3) array->dims.push_back(1);
    return array;
}

} // namespace

namespace detail {

void StorageDeleter::operator()(void* p) const noexcept
{
    if (mappedBytes > 0)
        munmap(p, mappedBytes);
    else
        std::free(p);
}

thread_local CallArena* currentArena = nullptr;

CallArena::CallArena() : previous_(currentArena) { currentArena = this; }
CallArena::~CallArena() { currentArena = previous_; }
CallArena* CallArena::current() { return currentArena; }

zxArray* CallArena::adopt(std::unique_ptr<zxArray> array)
{
    arrays_.push_back(std::move(array));
    return arrays_.back().get();
}

std::unique_ptr<zxArray> CallArena::release(const zxArray* array)
{
    for (auto& owned : arrays_)
        if (owned && owned.get() == array) return std::move(owned);
    return nullptr;
}

std::unique_ptr<zxArray> newArray(zxClassID classId, const std::vector<std::uint64_t>& dims)
{
    auto array = describe(classId, dims);
    const std::size_t bytes = static_cast<std::size_t>(array->count) * elementSize(classId);
    // Aligned for vector loads; never a null pointer, even for empty arrays.
    const std::size_t alignedBytes = (bytes + 63) / 64 * 64 + 64;
    if (alignedBytes >= kMappedBytes) {
        // Fresh pages come zeroed and are cleared by whichever thread first
        // writes them, so a large output is not zeroed on one thread before
        // a parallel plug-in fills it.
        std::size_t mapped = 0;
        void* pages = mapZeroedPages(alignedBytes, mapped);
        array->storage = std::unique_ptr<void, StorageDeleter>(pages, StorageDeleter{mapped});
    } else {
        array->storage.reset(std::aligned_alloc(64, alignedBytes));
        if (!array->storage) throw std::bad_alloc();
        std::memset(array->storage.get(), 0, alignedBytes);
    }
    array->data = array->storage.get();
    return array;
}

zxArray* handOut(std::unique_ptr<zxArray> array)
{
    if (CallArena* arena = CallArena::current()) return arena->adopt(std::move(array));
    // Outside a call the caller owns the array (through ArrayPtr).
    return array.release();
}

} // namespace detail

void ArrayDeleter::operator()(zxArray* array) const noexcept { delete array; }

ArrayPtr createArray(zxClassID classId, const std::vector<std::uint64_t>& dims)
{
    return ArrayPtr(detail::newArray(classId, dims).release());
}

ArrayPtr wrapArray(zxClassID classId, const std::vector<std::uint64_t>& dims, const void* data)
{
    auto array = describe(classId, dims);
    array->data = const_cast<void*>(data);
    return ArrayPtr(array.release());
}

std::vector<std::uint64_t> dimensions(const zxArray* array)
{
    return std::vector<std::uint64_t>(array->dims.begin(), array->dims.begin() + static_cast<long>(array->rank));
}

} // namespace kaphost

namespace {

template <class T>
double firstAsDouble(const zxArray* array)
{
    return static_cast<double>(*static_cast<const T*>(array->data));
}

} // namespace

extern "C" {

double zxGetScalar(const zxArray* array)
{
    if (array->count == 0) return 0.0;
    switch (array->classId) {
    case zxDOUBLE_CLASS: return firstAsDouble<double>(array);
    case zxSINGLE_CLASS: return firstAsDouble<float>(array);
    case zxLOGICAL_CLASS:
    case zxUINT8_CLASS: return firstAsDouble<std::uint8_t>(array);
    case zxINT8_CLASS: return firstAsDouble<std::int8_t>(array);
    case zxCHAR_CLASS:
    case zxUINT16_CLASS: return firstAsDouble<std::uint16_t>(array);
    case zxINT16_CLASS: return firstAsDouble<std::int16_t>(array);
    case zxINT32_CLASS: return firstAsDouble<std::int32_t>(array);
    case zxUINT32_CLASS: return firstAsDouble<std::uint32_t>(array);
    case zxINT64_CLASS: return firstAsDouble<std::int64_t>(array);
    case zxUINT64_CLASS: return firstAsDouble<std::uint64_t>(array);
    default: return 0.0;
    }
}

zxArray* zxDuplicateArray(const zxArray* array)
{
    auto copy = kaphost::detail::newArray(array->classId, kaphost::dimensions(array));
    std::memcpy(copy->data, array->data, static_cast<std::size_t>(array->count) * kaphost::elementSize(array->classId));
    return kaphost::detail::handOut(std::move(copy));
}

zxArray* zxCreateDoubleMatrix(std::uint64_t rows, std::uint64_t columns, zxComplexity complexity)
{
    if (complexity != zxREAL) throw std::invalid_argument("kaphost: only real arrays are supported");
    return kaphost::detail::handOut(kaphost::detail::newArray(zxDOUBLE_CLASS, {rows, columns}));
}

std::uint64_t zxGetM(const zxArray* array) { return array->dims[0]; }

std::uint64_t zxGetN(const zxArray* array)
{
    std::uint64_t n = 1;
    for (std::uint64_t k = 1; k < array->rank; ++k) n *= array->dims[k];
    return n;
}

const std::uint64_t* zxGetDimensions(const zxArray* array) { return array->dims.data(); }
std::uint64_t zxGetNumberOfDimensions(const zxArray* array) { return array->rank; }
std::uint64_t zxGetNumberOfElements(const zxArray* array) { return array->count; }
zxClassID zxGetClassID(const zxArray* array) { return array->classId; }
void* zxGetData(const zxArray* array) { return array->data; }

} // extern "C"
