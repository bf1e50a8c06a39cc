// spectral_match: every pixel's nearest library spectrum, by spectral angle
// or by spectral information divergence.
//
//   [index, value, margin] = spectral_match(A, Y [, measure])
//     A        L x m real double matrix of finite values, one library spectrum
//              per column (m >= 1)
//     Y        L x N real double matrix of finite values, one pixel per column
//     measure  optional real scalar: 0 (default) the spectral angle, 1 the
//              spectral information divergence (spectral_match.h)
//     index    1 x N double: the library column (from 1) nearest to pixel j,
//              the lowest on ties
//     value    1 x N double: its angle in radians, or its divergence;
//              created only when asked for
//     margin   1 x N double: the second nearest's value minus the nearest's
//              (Inf when m = 1); created only when asked for
//
// Pixels go in blocks over every core; a block is checked for a stop before
// it starts and reported when done.
#include "kap_inputs.h"
#include "kap_plugin.h"
#include "kap_progress.h"
#include "library_inputs.h"
#include "spectral_match.h"

#include <string>
#include <vector>

namespace {

constexpr const char* kPlugin = "spectral_match";

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    kap::requireInputCount(kPlugin, inputCount, inputs, 2);
    if (inputCount > 3)
        throw std::invalid_argument(std::string(kPlugin) + ": expects 2 or 3 inputs, got " + std::to_string(inputCount));
    const kap::sparse::MatchShapes shapes = kap::sparse::readLibraryAndPixels(kPlugin, inputs);
    auto measure = kap::sparse::MatchMeasure::angle;
    if (inputCount >= 3) {
        const double code = kap::requireRealScalar(kPlugin, 3, inputs[2], true);
        if (code != 0.0 && code != 1.0)
            kap::refuseInput(kPlugin, 3,
                             "(measure) must be 0 (spectral angle) or 1 (information divergence), got " +
                                 kap::numberText(code));
        measure = code == 0.0 ? kap::sparse::MatchMeasure::angle : kap::sparse::MatchMeasure::divergence;
    }

    const std::uint64_t n = shapes.pixels;
    outputs[0] = zxCreateDoubleMatrix(1, n, zxREAL);
    auto* index = static_cast<double*>(zxGetData(outputs[0]));
    // Slots the caller did not ask for get buffers of our own.
    std::vector<double> unwanted(outputCount >= 3 ? 0 : (outputCount >= 2 ? 1 : 2) * n);
    double* value = unwanted.data();
    double* margin = unwanted.data() + (outputCount >= 2 ? 0 : n);
    if (outputCount >= 2) {
        outputs[1] = zxCreateDoubleMatrix(1, n, zxREAL);
        value = static_cast<double*>(zxGetData(outputs[1]));
    }
    if (outputCount >= 3) {
        outputs[2] = zxCreateDoubleMatrix(1, n, zxREAL);
        margin = static_cast<double*>(zxGetData(outputs[2]));
    }
    kap::CallProgress progress(n);
    progress.checkpoint();
    kap::sparse::spectral_match_core(shapes, static_cast<const double*>(zxGetData(inputs[0])),
                                     static_cast<const double*>(zxGetData(inputs[1])), measure, index, value, margin,
                                     progress);
    for (std::uint64_t j = 0; j < n; ++j) index[j] += 1.0;
}
