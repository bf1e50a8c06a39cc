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
#include "kap_plugin.h"
#include "unmixing_inputs.h"

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    const kap::unmixing::UnmixingInputs in = kap::unmixing::readEndmembersAndPixels("fcls_unmix", inputCount, inputs);
    const std::uint64_t endmembers = in.shapes.endmembers.cols;
    outputs[0] = zxCreateDoubleMatrix(endmembers, in.shapes.pixels.cols, zxREAL);
    auto* out = static_cast<double*>(zxGetData(outputs[0]));
    kap::CallProgress progress(in.shapes.pixels.cols);
    kap::unmixing::fcls_core(in.shapes, in.endmembers, static_cast<double>(endmembers), in.pixels, out, progress);
}
