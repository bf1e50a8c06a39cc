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
#include "kap_plugin.h"
#include "kap_progress.h"
#include "ncls_core.h"
#include "ncls_inputs.h"

#include <cstdint>

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    const kap::unmixing::NclsInputs in = kap::unmixing::readNclsInputs("ncls_unmix", inputCount, inputs);
    // One pixel, but hundreds of endmembers make it a long one: the solver
    // checks for a stop as it goes.
    kap::CallProgress progress(1);
    progress.checkpoint();
    kap::StopMeter meter(&progress);
    const std::uint64_t budget = 4 * static_cast<std::uint64_t>(in.n);
    outputs[0] = zxDuplicateArray(inputs[1]);
    auto* x = static_cast<double*>(zxGetData(outputs[0]));
    kap::unmixing::ncls_core(in.gram, in.projected, in.projected, in.tol, in.n, budget, x, &meter);
    progress.advance(1);
}
