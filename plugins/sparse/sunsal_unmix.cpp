// sunsal_unmix: sparse non-negative abundances of every pixel against a
// spectral library that may hold more spectra than there are bands.
//
//   [X, R] = sunsal_unmix(A, Y, lambda [, sumToOne [, tolerance [, maxIterations]]])
//     A              L x m real double matrix of finite values, one library
//                    spectrum per column (m >= 1; m > L is the usual case)
//     Y              L x N real double matrix of finite values, one pixel per
//                    column
//     lambda         real scalar >= 0: the weight of ||x||_1 against
//                    1/2 ||A x - y||^2. A spectrum enters a pixel only when
//                    its correlation with the pixel's residual, A_i^T r,
//                    exceeds lambda; with noise of standard deviation sigma
//                    per band, sigma ||A_i|| sqrt(2 log m) keeps noise alone
//                    from entering (the caller's choice; 0 is plain
//                    non-negative least squares)
//     sumToOne       optional real scalar, nonzero to add sum(x) = 1
//                    (default 0). Then ||x||_1 = 1 and lambda changes nothing
//     tolerance      optional real scalar > 0 (default 1e-4): a pixel stops
//                    at the first iteration where both ||x - z|| (primal
//                    residual) and ||z - z_previous|| (dual residual), in
//                    abundance units, are at most this
//     maxIterations  optional real scalar from 0 to 10^6 (default 1000,
//                    truncated); a pixel that has not met the tolerance by
//                    then stops there
//     X              m x N double; column j the abundances of pixel j
//                    (non-negative, zero off the spectra in use)
//     R              3 x N double; per pixel the primal and dual residuals at
//                    its last iteration and the number of iterations; created
//                    only when the caller asks for two outputs
//
// The algorithm and its fixed penalty are described in sunsal.h. The call
// checks for a stop at every iteration of a block of pixels (milliseconds of
// work) and reports pixels done.
#include "kap_inputs.h"
#include "kap_plugin.h"
#include "kap_progress.h"
#include "library_inputs.h"
#include "sunsal.h"

#include <climits>
#include <string>
#include <vector>

namespace {

constexpr const char* kPlugin = "sunsal_unmix";
constexpr double kMaxIterations = 1e6;

kap::sparse::SunsalSettings readSettings(int inputCount, const zxArray* inputs[])
{
    kap::sparse::SunsalSettings settings;
    settings.lambda = kap::requireRealScalar(kPlugin, 3, inputs[2], true);
    if (settings.lambda < 0.0)
        kap::refuseInput(kPlugin, 3, "(lambda) must be at least 0, got " + kap::numberText(settings.lambda));
    if (inputCount >= 4) settings.sumToOne = kap::requireRealScalar(kPlugin, 4, inputs[3], true) != 0.0;
    if (inputCount >= 5) {
        settings.tolerance = kap::requireRealScalar(kPlugin, 5, inputs[4], true);
        if (!(settings.tolerance > 0.0))
            kap::refuseInput(kPlugin, 5, "(tolerance) must be above 0, got " + kap::numberText(settings.tolerance));
    }
    if (inputCount >= 6) {
        const double iterations = kap::requireRealScalar(kPlugin, 6, inputs[5], true);
        if (iterations < 0.0 || iterations > kMaxIterations)
            kap::refuseInput(kPlugin, 6,
                             "(maxIterations) must be from 0 to 1000000, got " + kap::numberText(iterations));
        settings.maxIterations = static_cast<std::uint64_t>(iterations);
    }
    return settings;
}

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    kap::requireInputCount(kPlugin, inputCount, inputs, 3);
    if (inputCount > 6) throw std::invalid_argument(std::string(kPlugin) + ": expects 3 to 6 inputs, got " +
                                                    std::to_string(inputCount));
    const kap::sparse::SparseShapes shapes = kap::sparse::readLibraryAndPixels(kPlugin, inputs);
    const kap::sparse::SunsalSettings settings = readSettings(inputCount, inputs);

    outputs[0] = zxCreateDoubleMatrix(shapes.library, shapes.pixels, zxREAL);
    auto* abundances = static_cast<double*>(zxGetData(outputs[0]));
    // The residuals come with the solve; without a slot for R they go to a
    // buffer of our own.
    std::vector<double> unwanted;
    double* residuals = nullptr;
    if (outputCount >= 2) {
        outputs[1] = zxCreateDoubleMatrix(3, shapes.pixels, zxREAL);
        residuals = static_cast<double*>(zxGetData(outputs[1]));
    } else {
        unwanted.resize(3 * shapes.pixels);
        residuals = unwanted.data();
    }
    kap::CallProgress progress(shapes.pixels);
    progress.checkpoint();
    kap::sparse::sunsal_core(shapes, static_cast<const double*>(zxGetData(inputs[0])),
                             static_cast<const double*>(zxGetData(inputs[1])), settings, abundances, residuals,
                             progress);
}
