// ncls_unmix: non-negative abundances of one pixel from the Gram matrix of
// the endmembers and the projected pixel.
//
//   x = ncls_unmix(A, b, tol)
//     A    n x n double, the Gram matrix M^T M
//     b    double array of at least n elements, M^T r (only the first n are read)
//     tol  real scalar: gradients above it count as positive, values at or
//          below it as zero
//     x    same class and shape as b; its first n elements are the
//          abundances, the rest keep the values of b
#include "kap_inputs.h"
#include "kap_plugin.h"
#include "kap_progress.h"
#include "ncls_core.h"

#include <climits>
#include <string>

namespace {

constexpr const char* kPlugin = "ncls_unmix";

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    kap::requireInputCount(kPlugin, inputCount, inputs, 3, true);
    kap::requireDoubleMatrix(kPlugin, 1, inputs[0]);
    const std::uint64_t rows = zxGetM(inputs[0]);
    if (zxGetN(inputs[0]) != rows)
        kap::refuseInput(kPlugin, 1,
                         "must be a square matrix, got " + std::to_string(rows) + " x " +
                             std::to_string(zxGetN(inputs[0])));
    if (rows > static_cast<std::uint64_t>(INT_MAX))
        kap::refuseInput(kPlugin, 1, "has more rows than a 32-bit int holds");
    if (zxGetClassID(inputs[1]) != zxDOUBLE_CLASS)
        kap::refuseInput(kPlugin, 2,
                         std::string("must be a real double array, got class ") +
                             kap::className(zxGetClassID(inputs[1])));
    if (zxGetNumberOfElements(inputs[1]) < rows)
        kap::refuseInput(kPlugin, 2,
                         "must hold at least " + std::to_string(rows) + " doubles, got " +
                             std::to_string(zxGetNumberOfElements(inputs[1])));
    const double tol = kap::requireRealScalar(kPlugin, 3, inputs[2], false);

    // One pixel: nothing to report along the way, nothing worth stopping.
    kap::CallProgress progress(1);
    progress.checkpoint();
    const int n = static_cast<int>(rows);
    const std::uint64_t budget = 4 * static_cast<std::uint64_t>(n);
    const auto* A = static_cast<const double*>(zxGetData(inputs[0]));
    const auto* b = static_cast<const double*>(zxGetData(inputs[1]));
    outputs[0] = zxDuplicateArray(inputs[1]);
    auto* x = static_cast<double*>(zxGetData(outputs[0]));
    kap::unmixing::ncls_core(A, b, b, tol, n, budget, x);
    progress.advance(1);
}
