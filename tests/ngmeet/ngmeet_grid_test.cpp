#include "ngmeet_grid.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace kap::ngmeet {
namespace {

TEST(ngmeetKeyGrid, RegularStepsThenEveryTailPosition)
{
    struct Case {
        int positions;
        int step;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {10, 4, {1, 5, 9, 10}},  {12, 4, {1, 5, 9, 10, 11, 12}},
        {9, 4, {1, 5, 9}},       {5, 10, {1, 2, 3, 4, 5}},
        {4, 1, {1, 2, 3, 4}},    {1, 7, {1}},
        {3, INT_MAX, {1, 2, 3}}, {0, 2, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyGrid(c.positions, c.step), c.expected) << c.positions << " positions, step " << c.step;
}

// 13 x 13 pixels, patch 2: 12 x 12 patch positions, every one a key.
SearchWindows everyPatchAKey(int radius) { return buildSearchWindows(PatchGrid(13, 13, 2), radius, 1); }

TEST(ngmeetSearchWindows, CandidateCountsAtCornersBordersAndInside)
{
    const int radius = 3;
    const SearchWindows w = everyPatchAKey(radius);
    ASSERT_EQ(w.keyCount(), 144u);
    auto count = [&](int r, int c) { return w.neighborCount[static_cast<std::size_t>((c - 1) * 12 + (r - 1))]; };
    const int corner = (radius + 1) * (radius + 1);
    const int border = (radius + 1) * (2 * radius + 1);
    const int inside = (2 * radius + 1) * (2 * radius + 1);
    EXPECT_EQ(count(1, 1), corner);
    EXPECT_EQ(count(12, 12), corner);
    EXPECT_EQ(count(1, 12), corner);
    EXPECT_EQ(count(1, 6), border);
    EXPECT_EQ(count(6, 12), border);
    EXPECT_EQ(count(6, 6), inside);
    EXPECT_EQ(count(4, 9), inside);
    for (std::size_t key = 0; key < w.keyCount(); ++key) EXPECT_EQ(w.keyPatchIndex[key], static_cast<int>(key));
}

TEST(ngmeetSearchWindows, CandidatesRunColumnByColumnTopToBottom)
{
    // 4 x 5 patch positions (5 x 6 pixels, patch 2), radius 1, keys on a step of 2.
    const SearchWindows w = buildSearchWindows(PatchGrid(5, 6, 2), 1, 2);
    ASSERT_EQ(w.rowGrid, (std::vector<int>{1, 3, 4}));
    ASSERT_EQ(w.colGrid, (std::vector<int>{1, 3, 5}));
    ASSERT_EQ(w.slotSize, 9u);
    // The key at row 3, column 3 is key 1 * 3 + 1; its window is rows 1..3, columns 1..3 (0-based).
    const std::size_t key = 4;
    EXPECT_EQ(w.keyPatchIndex[key], 2 * 4 + 2);
    ASSERT_EQ(w.neighborCount[key], 9);
    const std::vector<int> slot(w.neighborTable.data() + key * w.slotSize,
                                w.neighborTable.data() + (key + 1) * w.slotSize);
    EXPECT_EQ(slot, (std::vector<int>{5, 6, 7, 9, 10, 11, 13, 14, 15}));
    // The bottom-right key (row 4, column 5) sits in a corner: rows 2..3, columns 3..4.
    const std::size_t last = w.keyCount() - 1;
    EXPECT_EQ(w.keyPatchIndex[last], 4 * 4 + 3);
    ASSERT_EQ(w.neighborCount[last], 4);
    EXPECT_EQ(std::vector<int>(w.neighborTable.data() + last * w.slotSize,
                               w.neighborTable.data() + last * w.slotSize + 4),
              (std::vector<int>{14, 15, 18, 19}));
}

TEST(ngmeetSearchWindows, ShortAxisIsSpannedWhole)
{
    // 3 patch rows <= radius + 1: every window holds all three rows.
    const PatchGrid grid(4, 20, 2);
    const SearchWindows w = buildSearchWindows(grid, 2, 1);
    for (std::size_t key = 0; key < w.keyCount(); ++key) {
        const KeyPosition position{static_cast<int>(key % 3) + 1, static_cast<int>(key / 3) + 1};
        const Window win = searchWindow(position, 2, grid);
        EXPECT_EQ(win.rows.first, 0);
        EXPECT_EQ(win.rows.last, 2);
        EXPECT_EQ(w.neighborCount[key], static_cast<int>(3 * win.columns.length()));
    }
}

TEST(ngmeetSearchWindows, SlotHoldsOnlyTheLargestWindowThatFits)
{
    // Patch side 1: as many positions as pixels.
    EXPECT_EQ(slotSize(1, PatchGrid(10, 10, 1)), 9u);
    EXPECT_EQ(slotSize(200, PatchGrid(5, 7, 1)), 35u);
    EXPECT_EQ(slotSize(INT_MAX, PatchGrid(196, 196, 1)), 196u * 196u);
    // A radius far beyond the image costs no more than the image itself.
    const SearchWindows w = buildSearchWindows(PatchGrid(9, 8, 3), 1000, 3);
    EXPECT_EQ(w.slotSize, 7u * 6u);
    for (int count : w.neighborCount) EXPECT_EQ(count, 42);
}

} // namespace
} // namespace kap::ngmeet
