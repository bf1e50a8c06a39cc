// minvol_endmembers: the endmembers of a scene whose pixels need not hold
// any pure material, as the vertices of the simplex of least volume that
// holds the pixels (minvol.h says how and why this way).
//
//   [E, F] = minvol_endmembers(Y, p)
//   [E, F] = minvol_endmembers(Y, p, tau)
//   [E, F] = minvol_endmembers(Y, p, tau, iterations)
//     Y           L x N real double or single matrix, one pixel spectrum per
//                 column, finite
//     p           how many endmembers, a whole number from 1 to min(L, N, 64)
//     tau         weight of the pixels' mean negative abundance against the
//                 log volume, finite and > 0 (default 300; smaller lets more
//                 noisy or stray pixels lie outside)
//     iterations  outer steps, a whole number >= 1 (default 300)
//     E           L x p double, one endmember spectrum per column, in the
//                 affine span of the pixels' p - 1 principal directions
//     F           1 x n double, the objective after each of the n outer
//                 steps taken (empty for p = 1, whose endmember is the mean)
#include "kap_inputs.h"
#include "kap_plugin.h"
#include "minvol.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {
constexpr const char* kPlugin = "minvol_endmembers";
constexpr int kMaxEndmembers = 64;
constexpr int kMaxIterations = 1000000;

// A whole number from low to high, else a refusal naming the input.
int readWholeNumber(int input, const zxArray* array, const char* name, double low, double high)
{
    const double value = kap::requireRealScalar(kPlugin, input, array, true);
    if (value != std::floor(value) || value < low || value > high)
        kap::refuseInput(kPlugin, input,
                         std::string("(") + name + ") must be a whole number from " + kap::numberText(low) + " to " +
                             kap::numberText(high) + ", got " + kap::numberText(value));
    return static_cast<int>(value);
}
} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    namespace um = kap::unmixing;
    if (inputCount < 2 || inputCount > 4)
        throw std::invalid_argument(std::string(kPlugin) + ": expects 2 to 4 inputs (Y, p, tau, iterations), got " +
                                    std::to_string(std::max(inputCount, 0)));
    kap::requireInputCount(kPlugin, inputCount, inputs, inputCount);
    const zxArray* pixelArray = inputs[0];
    const zxClassID id = zxGetClassID(pixelArray);
    if (id != zxDOUBLE_CLASS && id != zxSINGLE_CLASS)
        kap::refuseInput(kPlugin, 1, std::string("must be a real single or double matrix, got class ") +
                                         kap::className(id));
    if (zxGetNumberOfDimensions(pixelArray) > 2)
        kap::refuseInput(kPlugin, 1,
                         "must be a matrix (bands x pixels), got an array of " +
                             kap::describeDimensions(pixelArray));
    const std::uint64_t bands = zxGetM(pixelArray);
    const std::uint64_t pixels = zxGetN(pixelArray);
    if (bands == 0 || pixels == 0)
        kap::refuseInput(kPlugin, 1, "must hold at least one band and one pixel, got " + std::to_string(bands) +
                                         " x " + std::to_string(pixels));
    const double most = static_cast<double>(std::min<std::uint64_t>({bands, pixels, kMaxEndmembers}));
    um::MinVolOptions options;
    options.endmembers = readWholeNumber(2, inputs[1], "p", 1.0, most);
    if (inputCount >= 3) {
        options.tau = kap::requireRealScalar(kPlugin, 3, inputs[2], true);
        if (!(options.tau > 0.0))
            kap::refuseInput(kPlugin, 3, "(tau) must be greater than 0, got " + kap::numberText(options.tau));
    }
    if (inputCount >= 4) options.iterations = readWholeNumber(4, inputs[3], "iterations", 1.0, kMaxIterations);
    kap::requireFiniteValues(kPlugin, 1, pixelArray, {"row", "column"});

    kap::CallProgress progress(static_cast<std::uint64_t>(options.iterations));
    um::MinVolResult result;
    try {
        result = id == zxDOUBLE_CLASS
                     ? um::minvolEndmembers(static_cast<const double*>(zxGetData(pixelArray)), bands, pixels,
                                            options, progress)
                     : um::minvolEndmembers(static_cast<const float*>(zxGetData(pixelArray)), bands, pixels,
                                            options, progress);
    } catch (const um::MinVolDegenerate& degenerate) {
        kap::refuseInput(kPlugin, 1,
                         "spans " + std::to_string(degenerate.directions) +
                             " directions around its mean, fewer than the p - 1 = " +
                             std::to_string(options.endmembers - 1) + " that " +
                             std::to_string(options.endmembers) + " endmembers need: ask for at most " +
                             std::to_string(degenerate.directions + 1));
    }
    outputs[0] = zxCreateDoubleMatrix(bands, static_cast<std::uint64_t>(options.endmembers), zxREAL);
    std::copy(result.endmembers.begin(), result.endmembers.end(), static_cast<double*>(zxGetData(outputs[0])));
    if (outputCount >= 2) {
        outputs[1] = zxCreateDoubleMatrix(1, result.objective.size(), zxREAL);
        std::copy(result.objective.begin(), result.objective.end(), static_cast<double*>(zxGetData(outputs[1])));
    }
}
