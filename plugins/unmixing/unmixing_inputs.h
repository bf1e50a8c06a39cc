// The inputs of the whole-scene unmixing plug-ins, checked once for all of
// them: an L x p endmember matrix of finite values (input 1) and an L x N
// pixel matrix (input 2), both real double matrices, and nothing else
// unless the plug-in takes a third.
#pragma once

#include "fcls.h"
#include "kap_inputs.h"
#include "kap_text.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kap::unmixing {

struct UnmixingInputs {
    FclsShapes shapes;
    const double* endmembers = nullptr;
    const double* pixels = nullptr;
};

// `optional`, when given, names a third input the plug-in also takes.
inline UnmixingInputs readEndmembersAndPixels(const char* plugin, int inputCount, const zxArray* inputs[],
                                              const char* optional = nullptr)
{
    if (optional != nullptr && (inputCount < 2 || inputCount > 3))
        throw std::invalid_argument(std::string(plugin) + ": expects 2 inputs, or 3 with " + optional + ", got " +
                                    std::to_string(inputCount < 0 ? 0 : inputCount));
    requireInputCount(plugin, inputCount, inputs, optional != nullptr ? inputCount : 2, true);
    requireDoubleMatrix(plugin, 1, inputs[0]);
    requireDoubleMatrix(plugin, 2, inputs[1]);
    const std::uint64_t bands = zxGetM(inputs[0]);
    const std::uint64_t endmembers = zxGetN(inputs[0]);
    const std::uint64_t pixelRows = zxGetM(inputs[1]);
    const std::uint64_t pixels = zxGetN(inputs[1]);
    if (endmembers < 1)
        refuseInput(plugin, 1, "must have at least one column (endmember), got " + shapeText(bands, endmembers));
    if (bands < 1) refuseInput(plugin, 1, "must have at least one row (band), got " + shapeText(bands, endmembers));
    if (endmembers > static_cast<std::uint64_t>(INT_MAX))
        refuseInput(plugin, 1, "has more columns than a 32-bit int holds");
    if (pixelRows != bands)
        refuseInput(plugin, 2,
                    "must have as many rows as input 1 (" + std::to_string(bands) + "), got " +
                        shapeText(pixelRows, pixels));
    // One NaN endmember value would turn every abundance NaN without a word.
    requireFiniteValues(plugin, 1, inputs[0], {"row", "column"});
    return {{{pixelRows, pixels}, {bands, endmembers}},
            static_cast<const double*>(zxGetData(inputs[0])),
            static_cast<const double*>(zxGetData(inputs[1]))};
}

} // namespace kap::unmixing
