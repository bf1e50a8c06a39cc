// fcls_exact: the exact fully constrained (non-negative, sum-to-one)
// least-squares abundances of every pixel of a pixel matrix, with each
// pixel's distance from optimality.
//
//   [X, R] = fcls_exact(E, Y)
//     E  L x p real double matrix, one endmember spectrum per column (p >= 1),
//        finite
//     Y  L x N real double matrix, one pixel spectrum per column, finite
//     X  p x N double; column j minimises ||E x - Y(:, j)|| over x >= 0,
//        sum(x) = 1
//     R  1 x N double; the KKT residual of column j (active_set_fcls.h):
//        1e-12 or below means optimal to rounding
#include "active_set_fcls.h"
#include "kap_plugin.h"
#include "unmixing_inputs.h"

#include <vector>

namespace {
constexpr const char* kPlugin = "fcls_exact";
}

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    namespace um = kap::unmixing;
    const um::UnmixingInputs in = um::readEndmembersAndPixels(kPlugin, inputCount, inputs);
    const std::uint64_t bands = in.shapes.endmembers.rows;
    const std::uint64_t endmembers = in.shapes.endmembers.cols;
    const std::uint64_t pixels = in.shapes.pixels.cols;
    outputs[0] = zxCreateDoubleMatrix(endmembers, pixels, zxREAL);
    auto* abundances = static_cast<double*>(zxGetData(outputs[0]));
    // The residuals come with the solve; a caller that asks for X alone may
    // offer no slot for R, so they then go to a buffer of our own.
    std::vector<double> unwantedResiduals;
    double* residuals = nullptr;
    if (outputCount >= 2) {
        outputs[1] = zxCreateDoubleMatrix(1, pixels, zxREAL);
        residuals = static_cast<double*>(zxGetData(outputs[1]));
    } else {
        unwantedResiduals.resize(pixels);
        residuals = unwantedResiduals.data();
    }
    kap::CallProgress progress(pixels);
    const std::uint64_t nonFinite =
        um::fcls_exact_core(in.shapes, in.endmembers, in.pixels, abundances, residuals, progress);
    if (nonFinite < bands * pixels) kap::refuseNonFiniteElement(kPlugin, 2, inputs[1], {"row", "column"}, nonFinite);
}
