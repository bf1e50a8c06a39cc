// slic_segment: 4-connected superpixels of a hyperspectral cube.
//
//   [labels, count] = slic_segment(guide, K, iterations, cube [, mask [, compactness]])
//     guide       rows x cols, single or double: the image whose gradient
//                 places the seeds
//     K           real scalar >= 1: the requested number of superpixels
//                 (truncated toward zero)
//     iterations  real scalar from 0 to 10000: assignment and update rounds
//                 (truncated)
//     cube        rows x cols x bands, bands >= 1 (or rows x cols: one band), of the
//                 guide's class
//     mask        optional rows x cols, logical or numeric: nonzero where
//                 the pixel holds data. Pixels without data get label 0 and
//                 belong to no superpixel; the other pixels are segmented
//                 within the smallest box of rows and columns around them;
//                 an empty array stands for no mask
//     compactness optional real scalar from 0 to 1e6 (default 0): the weight
//                 w of a spatial term added to the spectral one, relative
//                 to the pixel's norm; larger values give rounder cells,
//                 0 the distance without it
//     labels      rows x cols double: superpixel labels 1 .. count
//     count       1 x 1 double: the number of labels; created only when the
//                 caller asks for two outputs
//
// A guide of any class other than single or double gives an all-zero label
// map and a count of 0. Inputs that break the rules above are refused with a
// std::invalid_argument naming the input, before any output exists.
#include "kap_plugin.h"
#include "kap_progress.h"
#include "slic_inputs.h"
#include "superpixel_engine.h"
#include "valid_region.h"

namespace {

template <class T>
void segment(const kap::superpixels::SlicCall& in, const zxArray* inputs[], zxArray* labelMap, double* count)
{
    const auto* guide = static_cast<const T*>(zxGetData(inputs[0]));
    const auto* cube = static_cast<const T*>(zxGetData(inputs[3]));
    auto* labels = static_cast<double*>(zxGetData(labelMap));
    kap::CallProgress progress(in.params.numIterations + 1);
    if (in.validity.empty())
        kap::superpixels::segmentSuperpixels(guide, in.params, in.shape, cube, labels, count, nullptr, progress);
    else
        kap::superpixels::segmentValidPixels(guide, in.params, in.shape, cube, in.validity.data(), labels, count,
                                             progress);
}

} // namespace

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    const kap::superpixels::SlicCall checked = kap::superpixels::readSlicInputs(inputCount, inputs);
    // Slot 0 always exists; the count's slot only when the caller asks for it.
    outputs[0] = zxCreateDoubleMatrix(checked.shape.rows, checked.shape.cols, zxREAL);
    double unused = 0.0;
    double* count = &unused;
    if (outputCount >= 2) {
        outputs[1] = zxCreateDoubleMatrix(1, 1, zxREAL);
        count = static_cast<double*>(zxGetData(outputs[1]));
    }
    if (checked.classId == zxDOUBLE_CLASS)
        segment<double>(checked, inputs, outputs[0], count);
    else if (checked.classId == zxSINGLE_CLASS)
        segment<float>(checked, inputs, outputs[0], count);
}
