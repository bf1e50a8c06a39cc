// Least-squares factorisations of endmember subsets, shared by the pixels of
// one call.
//
// What the FCLS solver computes for a subset of endmembers (the pivoted QR
// of those columns and the sum-to-one direction s = G^-1 1) depends on the
// subset alone, and the pixels of a scene walk through few distinct subsets.
// Each subset is therefore solved once, by whichever thread needs it first,
// and read by all the others; the values are the same whoever builds them.
// The cache stops taking new subsets once its byte budget is spent, and
// callers then solve on their own.
#pragma once

#include "mldivide_qr.h"

#include <tbb/concurrent_hash_map.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kap::unmixing {

struct SubsetFactors {
    SubsetFactors(std::int64_t rows, std::int64_t columns) : qr(rows, columns) {}
    PivotedQr qr;
    std::vector<double> s;
    double sumS = 0.0;
};

// Enough for tens of thousands of subsets of a 200-band scene.
inline constexpr std::size_t kSubsetCacheBytes = std::size_t{256} << 20;

class SubsetCache {
public:
    explicit SubsetCache(std::size_t byteBudget) : budget_(byteBudget) {}

    // The factors of the subset `members` (a bit per endmember), built by
    // build(SubsetFactors&) the first time; nullptr once the budget is spent.
    // The returned entry stays valid and unchanged for the cache's lifetime.
    template <class Build>
    const SubsetFactors* find(std::uint64_t members, std::int64_t rows, std::int64_t columns, Build&& build)
    {
        {
            Map::const_accessor found;
            if (map_.find(found, members)) return found->second.get();
        }
        const std::size_t bytes = entryBytes(rows, columns);
        if (used_.fetch_add(bytes) + bytes > budget_) {
            used_.fetch_sub(bytes);
            return nullptr;
        }
        Map::accessor slot;
        if (!map_.insert(slot, members)) {
            used_.fetch_sub(bytes); // another thread got there first
            return slot->second.get();
        }
        try {
            auto entry = std::make_unique<SubsetFactors>(rows, columns);
            build(*entry);
            slot->second = std::move(entry);
        } catch (...) {
            map_.erase(slot);
            throw;
        }
        return slot->second.get();
    }

private:
    using Map = tbb::concurrent_hash_map<std::uint64_t, std::unique_ptr<SubsetFactors>>;

    static std::size_t entryBytes(std::int64_t rows, std::int64_t columns)
    {
        const auto r = static_cast<std::size_t>(rows);
        const auto c = static_cast<std::size_t>(columns);
        return sizeof(SubsetFactors) + (r * c + 4 * c + r) * sizeof(double);
    }

    Map map_;
    std::atomic<std::size_t> used_{0};
    std::size_t budget_;
};

} // namespace kap::unmixing
