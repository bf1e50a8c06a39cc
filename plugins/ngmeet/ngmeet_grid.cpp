#include "ngmeet_grid.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>

namespace kap::ngmeet {

std::vector<int> keyGrid(int positionCount, int gridStep)
{
    std::vector<int> positions;
    if (positionCount < 1) return positions;
    // 64-bit so that a huge step cannot wrap past positionCount.
    long long value = 1;
    for (; value <= positionCount; value += gridStep) positions.push_back(static_cast<int>(value));
    for (int tail = positions.back() + 1; tail <= positionCount; ++tail) positions.push_back(tail);
    return positions;
}

Span windowSpan(int key, int searchRadius, int positions)
{
    const long long radius = searchRadius;
    return {std::max<long long>(key - 1 - radius, 0), std::min<long long>(key - 1 + radius, positions - 1)};
}

Window searchWindow(KeyPosition key, int searchRadius, const PatchGrid& grid)
{
    return {windowSpan(key.row, searchRadius, grid.patchRows), windowSpan(key.column, searchRadius, grid.patchCols)};
}

std::size_t slotSize(int searchRadius, const PatchGrid& grid)
{
    const long long span = 2LL * searchRadius + 1;
    const long long height = std::max(0LL, std::min<long long>(span, grid.patchRows));
    const long long width = std::max(0LL, std::min<long long>(span, grid.patchCols));
    return static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
}

void neighborIndex(ImageSize image, int searchRadius, int patchSize, const std::vector<int>& rowGrid,
                   const std::vector<int>& colGrid, int* neighborCount, int* keyPatchIndex, int* neighborTable)
{
    const PatchGrid grid(image.rows, image.columns, patchSize);
    const std::size_t slot = slotSize(searchRadius, grid);
    const std::size_t gridRows = rowGrid.size();
    // Keys in parallel, a column of the grid per task: each key writes its
    // own slot only, the unused tail included.
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, colGrid.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& columns) {
            for (std::size_t j = columns.begin(); j != columns.end(); ++j) {
                for (std::size_t i = 0; i < gridRows; ++i) {
                    const std::size_t key = j * gridRows + i;
                    const int r = rowGrid[i];
                    const int c = colGrid[j];
                    const Window w = searchWindow({r, c}, searchRadius, grid);
                    int* candidates = neighborTable + key * slot;
                    std::size_t entry = 0;
                    for (long long cc = w.columns.first; cc <= w.columns.last; ++cc)
                        for (long long rr = w.rows.first; rr <= w.rows.last; ++rr)
                            candidates[entry++] = static_cast<int>(cc * grid.patchRows + rr);
                    std::fill(candidates + entry, candidates + slot, 0);
                    neighborCount[key] = static_cast<int>(w.count());
                    keyPatchIndex[key] = (c - 1) * grid.patchRows + (r - 1);
                }
            }
        },
        tbb::auto_partitioner(), context);
}

SearchWindows buildSearchWindows(const PatchGrid& grid, int searchRadius, int gridStep)
{
    SearchWindows windows;
    windows.rowGrid = keyGrid(grid.patchRows, gridStep);
    windows.colGrid = keyGrid(grid.patchCols, gridStep);
    windows.slotSize = slotSize(searchRadius, grid);
    const std::size_t keyCount = windows.rowGrid.size() * windows.colGrid.size();
    windows.neighborCount.assign(keyCount, 0);
    windows.keyPatchIndex.assign(keyCount, 0);
    windows.neighborTable = LargeArray<int>(keyCount * windows.slotSize);
    neighborIndex({grid.rows, grid.columns}, searchRadius, grid.patchSize, windows.rowGrid, windows.colGrid,
                  windows.neighborCount.data(), windows.keyPatchIndex.data(), windows.neighborTable.data());
    return windows;
}

} // namespace kap::ngmeet
