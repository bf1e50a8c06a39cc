// Key-patch grid and search windows.
//
// Only the patches on a coarse grid ("key patches") are grouped; each one
// looks for similar patches inside a square window of patch positions
// centred on it. The windows depend only on the image size and the
// parameters, so they are built once per run and shared by every grouping.
#pragma once

#include "large_array.h"
#include "ngmeet_types.h"

#include <cstddef>
#include <vector>

namespace kap::ngmeet {

// 1-based key positions along one axis of `positionCount` patch positions:
// 1, 1 + step, 1 + 2 step, ... while <= positionCount, then every position
// after the last regular one up to positionCount, so the far border is
// always a key position. Empty when positionCount < 1. Needs step >= 1.
std::vector<int> keyGrid(int positionCount, int gridStep);

// The 0-based patch positions first .. last along one axis.
struct Span {
    long long first = 0;
    long long last = -1;

    long long length() const { return last - first + 1; }
};

// The positions within searchRadius of the 1-based key position along an
// axis of `positions` patch positions, clipped to the axis.
Span windowSpan(int key, int searchRadius, int positions);

// A key patch by its 1-based position on the patch grid.
struct KeyPosition {
    int row = 1;
    int column = 1;
};

// The 0-based window of patch positions around a key: a span of patch rows
// by a span of patch columns.
struct Window {
    Span rows;
    Span columns;

    long long count() const { return rows.length() * columns.length(); }
};
Window searchWindow(KeyPosition key, int searchRadius, const PatchGrid& grid);

// Entries reserved per key in the candidate table: the largest window that
// fits the patch grid, min(2R + 1, patchRows) x min(2R + 1, patchCols).
std::size_t slotSize(int searchRadius, const PatchGrid& grid);

struct ImageSize {
    int rows = 0;
    int columns = 0;
};

// Fills, for key = j * rowGrid.size() + i (key at rowGrid[i], colGrid[j]):
// neighborCount[key], keyPatchIndex[key] and the key's candidates in
// neighborTable[key * slotSize ...], listed column by column from the left,
// top to bottom inside a column, the rest of the slot zero. The caller
// allocates the three outputs with keyCount, keyCount and
// keyCount * slotSize(...) entries; the keys are filled in parallel.
void neighborIndex(ImageSize image, int searchRadius, int patchSize, const std::vector<int>& rowGrid,
                   const std::vector<int>& colGrid, int* neighborCount, int* keyPatchIndex, int* neighborTable);

// The grid, the windows and the candidate lists of one run.
struct SearchWindows {
    std::vector<int> rowGrid;
    std::vector<int> colGrid;
    std::size_t slotSize = 0;
    std::vector<int> neighborCount;
    std::vector<int> keyPatchIndex;
    LargeArray<int> neighborTable; // written in parallel, never cleared first

    std::size_t keyCount() const { return neighborCount.size(); }
};
SearchWindows buildSearchWindows(const PatchGrid& grid, int searchRadius, int gridStep);

} // namespace kap::ngmeet
