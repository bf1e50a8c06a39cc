// ngmeet_denoise: removes noise from a hyperspectral cube (NGMeet).
//
//   out = ngmeet_denoise(cube, patchSize, searchRadius, gridStep, iterationCount,
//                        subspaceDim, groupSize, sigma, wnnmConstant, noiseScale)
//     cube            rows x cols x bands, single or double (2-D: one band)
//     patchSize ...   real scalars, truncated toward zero (inputs 2 to 7)
//     sigma           noise standard deviation of the cube
//     wnnmConstant    constant of the singular-value weights
//     noiseScale      factor on the re-estimated patch noise levels
//     out             the denoised cube, same class and shape as `cube`
//
// The class of the cube picks the precision of the whole computation.
#include "kap_plugin.h"
#include "ngmeet_driver.h"
#include "ngmeet_inputs.h"

namespace {

using namespace kap::ngmeet;

template <class T>
DenoiseParams<T> narrowed(const DenoiseParams<double>& p)
{
    DenoiseParams<T> q;
    q.patchSize = p.patchSize;
    q.searchRadius = p.searchRadius;
    q.gridStep = p.gridStep;
    q.iterationCount = p.iterationCount;
    q.subspaceDim = p.subspaceDim;
    q.groupSize = p.groupSize;
    q.sigma = static_cast<T>(p.sigma);
    q.wnnmConstant = static_cast<T>(p.wnnmConstant);
    q.noiseScale = static_cast<T>(p.noiseScale);
    return q;
}

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    const DenoiseCall call = readDenoiseInputs(inputCount, inputs);
    outputs[0] = zxDuplicateArray(inputs[0]);
    kap::CallProgress progress(0); // the driver sizes the work
    if (call.classId == zxDOUBLE_CLASS) {
        const auto* noisy = static_cast<const double*>(zxGetData(inputs[0]));
        ngMeetDenoiseDouble(noisy, call.params, call.shape, static_cast<double*>(zxGetData(outputs[0])), progress);
    } else {
        const auto* noisy = static_cast<const float*>(zxGetData(inputs[0]));
        ngMeetDenoiseSingle(noisy, narrowed<float>(call.params), call.shape, static_cast<float*>(zxGetData(outputs[0])),
                            progress);
    }
}
