// fcls_unmix: fully constrained (non-negative, sum-to-one) abundances of
// every pixel of a pixel matrix.
//
//   X = fcls_unmix(E, Y)
//     E  L x p real double matrix of finite values, one endmember spectrum
//        per column (p >= 1)
//     Y  L x N real double matrix, one pixel spectrum per column
//     X  p x N double; column j holds the abundances of pixel j, row i
//        those of column i of E (0 for an endmember dropped for that pixel)
#include "fcls.h"
#include "kap_inputs.h"
#include "kap_plugin.h"

#include <climits>
#include <string>

namespace {

constexpr const char* kPlugin = "fcls_unmix";

std::string shapeText(std::uint64_t rows, std::uint64_t cols)
{
    return std::to_string(rows) + " x " + std::to_string(cols);
}

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    kap::requireInputCount(kPlugin, inputCount, inputs, 2, true);
    kap::requireDoubleMatrix(kPlugin, 1, inputs[0]);
    kap::requireDoubleMatrix(kPlugin, 2, inputs[1]);
    const std::uint64_t bands = zxGetM(inputs[0]);
    const std::uint64_t endmembers = zxGetN(inputs[0]);
    const std::uint64_t pixelRows = zxGetM(inputs[1]);
    const std::uint64_t pixels = zxGetN(inputs[1]);
    if (endmembers < 1)
        kap::refuseInput(kPlugin, 1, "must have at least one column (endmember), got " + shapeText(bands, endmembers));
    if (bands < 1)
        kap::refuseInput(kPlugin, 1, "must have at least one row (band), got " + shapeText(bands, endmembers));
    if (endmembers > static_cast<std::uint64_t>(INT_MAX))
        kap::refuseInput(kPlugin, 1, "has more columns than a 32-bit int holds");
    if (pixelRows != bands)
        kap::refuseInput(kPlugin, 2, "must have as many rows as input 1 (" + std::to_string(bands) + "), got " +
                                         shapeText(pixelRows, pixels));
    // One NaN endmember value would turn every abundance NaN without a word.
    kap::requireFiniteValues(kPlugin, 1, inputs[0], {"row", "column"});

    const auto* E = static_cast<const double*>(zxGetData(inputs[0]));
    const auto* Y = static_cast<const double*>(zxGetData(inputs[1]));
    outputs[0] = zxCreateDoubleMatrix(endmembers, pixels, zxREAL);
    auto* out = static_cast<double*>(zxGetData(outputs[0]));
    const kap::unmixing::FclsShapes shapes{{pixelRows, pixels}, {bands, endmembers}};
    kap::unmixing::fcls_core(shapes, E, static_cast<double>(endmembers), Y, out);
}
