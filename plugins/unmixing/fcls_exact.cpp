// fcls_exact: the exact fully constrained (non-negative, sum-to-one)
// least-squares abundances of every pixel of a pixel matrix, with each
// pixel's distance from optimality.
//
//   [X, R] = fcls_exact(E, Y [, nanIsNoData])
//     E            L x p real double matrix, one endmember spectrum per
//                  column (p >= 1), finite, each column's sum of squares a
//                  finite double
//     Y            L x N real double matrix, one pixel spectrum per column,
//                  finite
//     nanIsNoData  optional real or logical scalar, false when left out;
//                  when true a pixel holding a NaN has no data: it is not
//                  solved and its column of X and its R are NaN (an
//                  infinity is still refused)
//     X            p x N double; column j minimises ||E x - Y(:, j)|| over
//                  x >= 0, sum(x) = 1
//     R            1 x N double; the KKT residual of column j
//                  (active_set_fcls.h): 1e-12 or below means optimal to
//                  rounding
#include "active_set_fcls.h"
#include "kap_inputs.h"
#include "kap_plugin.h"
#include "unmixing_inputs.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr const char* kPlugin = "fcls_exact";

// The abundances of E and y are those of aE and ay for any a > 0, so a
// column whose products overflow has a remedy the caller can apply.
[[noreturn]] void refuseTooLarge(int input, const double* matrix, std::uint64_t rows, std::uint64_t column,
                                 const char* products)
{
    const double* values = matrix + column * rows;
    const double* largest =
        std::max_element(values, values + rows, [](double a, double b) { return std::abs(a) < std::abs(b); });
    kap::refuseInput(kPlugin, input,
                     std::string("has a column too large for ") + products + " to be doubles: column " +
                         std::to_string(column + 1) + " holds " + kap::numberText(*largest) +
                         "; divide inputs 1 and 2 by one factor, which leaves the abundances as they are");
}

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    namespace um = kap::unmixing;
    const um::UnmixingInputs in = um::readEndmembersAndPixels(kPlugin, inputCount, inputs, "the no-data flag");
    const bool nanIsNoData = inputCount == 3 && kap::requireRealScalar(kPlugin, 3, inputs[2], true) != 0.0;
    const std::uint64_t bands = in.shapes.endmembers.rows;
    const std::uint64_t endmembers = in.shapes.endmembers.cols;
    const std::uint64_t pixels = in.shapes.pixels.cols;
    const std::uint64_t overflowing = um::firstOverflowingEndmember(in.shapes.endmembers, in.endmembers);
    if (overflowing < endmembers) refuseTooLarge(1, in.endmembers, bands, overflowing, "its products");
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
    um::PixelScreen screen(nanIsNoData ? um::NonFinitePixels::nanIsNoData : um::NonFinitePixels::refuse,
                           bands * pixels);
    const std::uint64_t overflowingPixel =
        um::fcls_exact_core(in.shapes, in.endmembers, in.pixels, abundances, residuals, screen, progress);
    um::refuseScreenedPixels(kPlugin, 2, inputs[1], screen);
    if (overflowingPixel < pixels) refuseTooLarge(2, in.pixels, bands, overflowingPixel, "its products with input 1");
}
