#include "ngmeet_inputs.h"

#include "kap_inputs.h"
#include "kap_text.h"
#include "ngmeet_grid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

namespace kap::ngmeet {

namespace {

constexpr long long kIntMax = std::numeric_limits<int>::max();

[[noreturn]] void refuse(int input, const std::string& rule) { refuseInput(kPluginName, input, rule); }

// The product of the factors, or -1 once it passes the 32-bit int range.
long long productWithinInt(std::initializer_list<long long> factors)
{
    long long product = 1;
    for (long long f : factors) {
        if (f == 0) return 0;
        if (product > kIntMax / f) return -1;
        product *= f;
    }
    return product;
}

void requireElementCount(int input, const std::string& what, std::initializer_list<long long> factors)
{
    if (productWithinInt(factors) < 0)
        refuse(input, "is too large: " + what + " would exceed the 32-bit int limit of " + std::to_string(kIntMax) +
                          " elements");
}

CubeShape readCube(const zxArray* cube)
{
    const zxClassID id = zxGetClassID(cube);
    if (id != zxDOUBLE_CLASS && id != zxSINGLE_CLASS)
        refuse(1, std::string("must be a real single or double array, got class ") + className(id));
    const std::uint64_t rank = zxGetNumberOfDimensions(cube);
    if (rank > 3) refuse(1, "must have at most three dimensions (rows x cols x bands), got " + std::to_string(rank));
    const std::uint64_t* dims = zxGetDimensions(cube);
    static const char* const axis[] = {"rows", "columns", "bands"};
    int sizes[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        if (dims[a] > static_cast<std::uint64_t>(kIntMax))
            refuse(1, std::string("has too many ") + axis[a] + ": " + std::to_string(dims[a]) +
                          " exceeds the 32-bit int limit of " + std::to_string(kIntMax));
        sizes[a] = static_cast<int>(dims[a]);
    }
    const CubeShape shape{sizes[0], sizes[1], sizes[2]};
    requireElementCount(1, "rows x cols x bands = " + dimensionsText(dims, 3), {shape.rows, shape.columns, shape.bands});
    return shape;
}

// Inputs 2 to 7 arrive as doubles and are truncated toward zero.
int readTruncatedInt(const zxArray* array, int input, const char* name)
{
    const double value = requireRealScalar(kPluginName, input, array, true);
    const double truncated = std::trunc(value);
    if (truncated < static_cast<double>(INT_MIN) || truncated > static_cast<double>(INT_MAX))
        refuse(input, std::string("(") + name + ") must lie within the 32-bit int range once truncated, got " +
                          numberText(value));
    return static_cast<int>(truncated);
}

// The smallest window of any key along one axis.
long long smallestSpan(const std::vector<int>& keys, int searchRadius, int positions)
{
    long long smallest = LLONG_MAX;
    for (int key : keys) smallest = std::min(smallest, windowSpan(key, searchRadius, positions).length());
    return smallest;
}

void checkLimits(const CubeShape& shape, const DenoiseParams<double>& p)
{
    const int smallerSide = std::min(shape.rows, shape.columns);
    if (p.patchSize < 1 || p.patchSize > smallerSide)
        refuse(2, "(patchSize) must be from 1 to min(rows, cols) = " + std::to_string(smallerSide) + ", got " +
                      std::to_string(p.patchSize));
    if (p.searchRadius < 1) refuse(3, "(searchRadius) must be at least 1, got " + std::to_string(p.searchRadius));
    if (p.gridStep < 1) refuse(4, "(gridStep) must be at least 1, got " + std::to_string(p.gridStep));
    if (p.iterationCount <= 0) return; // no iteration runs: the output is the input

    const long long iterations = p.iterationCount;
    const long long pixels = static_cast<long long>(shape.rows) * shape.columns;
    const long long subspaceLimit = std::min<long long>(shape.bands, pixels);
    const long long lastDim = p.subspaceDim + (iterations - 1) * iterations;
    if (p.subspaceDim < 1 || lastDim > subspaceLimit)
        refuse(6, "(subspaceDim) must keep the subspace dimension of every iteration, subspaceDim + (i + 1) x i "
                  "for i < iterationCount, from 1 to min(bands, rows x cols) = " +
                      std::to_string(subspaceLimit) + ", got " + std::to_string(p.subspaceDim) + " to " +
                      std::to_string(lastDim) + " over " + std::to_string(iterations) + " iterations");

    const PatchGrid grid(shape.rows, shape.columns, p.patchSize);
    const std::vector<int> rowGrid = keyGrid(grid.patchRows, p.gridStep);
    const std::vector<int> colGrid = keyGrid(grid.patchCols, p.gridStep);
    const long long fewestCandidates = smallestSpan(rowGrid, p.searchRadius, grid.patchRows) *
                                       smallestSpan(colGrid, p.searchRadius, grid.patchCols);
    const long long groupings = (iterations + 1) / 2;
    const long long firstGroup = static_cast<long long>(p.groupSize) - 10;
    const long long lastGroup = static_cast<long long>(p.groupSize) - 10 * groupings;
    if (lastGroup < 1)
        refuse(7, "(groupSize) must be at least " + std::to_string(10 * groupings + 1) + " for " +
                      std::to_string(iterations) + " iterations (each of the " + std::to_string(groupings) +
                      " groupings takes 10 patches fewer), got " + std::to_string(p.groupSize) +
                      ", which leaves groups of " + std::to_string(lastGroup) +
                      " patches; use groupSize >= " + std::to_string(10 * groupings + 1) + " or fewer iterations");
    if (firstGroup > fewestCandidates)
        refuse(7, "(groupSize) asks for groups of " + std::to_string(firstGroup) + " patches (groupSize - 10), got " +
                      std::to_string(p.groupSize) + ", but the smallest search window holds only " +
                      std::to_string(fewestCandidates) + " candidates; use groupSize <= " +
                      std::to_string(fewestCandidates + 10) + " or a larger searchRadius");

    const long long keyCount = static_cast<long long>(rowGrid.size()) * static_cast<long long>(colGrid.size());
    const long long side = p.patchSize;
    requireElementCount(2,
                        "the patch matrices (patchSize^2 x subspace dimension x patch count = " + std::to_string(side) +
                            "^2 x " + std::to_string(lastDim) + " x " + std::to_string(grid.patchCount()) + ")",
                        {side, side, lastDim, static_cast<long long>(grid.patchCount())});
    requireElementCount(3,
                        "the candidate table (key count x window slot = " + std::to_string(keyCount) + " x " +
                            std::to_string(slotSize(p.searchRadius, grid)) + ")",
                        {keyCount, static_cast<long long>(slotSize(p.searchRadius, grid))});
    requireElementCount(7,
                        "the group table (groupSize x key count = " + std::to_string(p.groupSize) + " x " +
                            std::to_string(keyCount) + ")",
                        {static_cast<long long>(p.groupSize), keyCount});
}

} // namespace

DenoiseCall readDenoiseInputs(int inputCount, const zxArray* inputs[])
{
    requireInputCount(kPluginName, inputCount, inputs, kInputCount, true);

    DenoiseCall call;
    call.classId = zxGetClassID(inputs[0]);
    call.shape = readCube(inputs[0]);
    DenoiseParams<double>& p = call.params;
    p.patchSize = readTruncatedInt(inputs[1], 2, "patchSize");
    p.searchRadius = readTruncatedInt(inputs[2], 3, "searchRadius");
    p.gridStep = readTruncatedInt(inputs[3], 4, "gridStep");
    p.iterationCount = readTruncatedInt(inputs[4], 5, "iterationCount");
    p.subspaceDim = readTruncatedInt(inputs[5], 6, "subspaceDim");
    p.groupSize = readTruncatedInt(inputs[6], 7, "groupSize");
    p.sigma = requireRealScalar(kPluginName, 8, inputs[7], true);
    p.wnnmConstant = requireRealScalar(kPluginName, 9, inputs[8], true);
    p.noiseScale = requireRealScalar(kPluginName, 10, inputs[9], true);
    checkLimits(call.shape, p);
    // A NaN or an infinity anywhere spreads through the whole-cube SVD, which
    // then reports failure and leaves its outputs as they were: the result
    // would be garbage that even depends on the thread count.
    if (p.iterationCount > 0) requireFiniteValues(kPluginName, 1, inputs[0], {"row", "column", "band"});
    return call;
}

} // namespace kap::ngmeet
