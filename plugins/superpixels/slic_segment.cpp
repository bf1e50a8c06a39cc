// slic_segment: 4-connected superpixels of a hyperspectral cube.
//
//   [labels, count] = slic_segment(guide, K, iterations, cube [, mask])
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
//                 within the smallest box of rows and columns around them
//     labels      rows x cols double: superpixel labels 1 .. count
//     count       1 x 1 double: the number of labels; created only when the
//                 caller asks for two outputs
//
// A guide of any class other than single or double gives an all-zero label
// map and a count of 0. Inputs that break the rules above are refused with a
// std::invalid_argument naming the input, before any output exists.
#include "kap_inputs.h"
#include "kap_plugin.h"
#include "superpixel_engine.h"
#include "valid_region.h"
#include "validity_input.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kPlugin = "slic_segment";

// 2^64: the first double that no unsigned 64-bit integer holds.
constexpr double kCountLimit = 18446744073709551616.0;
// The centres settle within a few tens of rounds; ten thousand is far beyond
// any use and still ends, while a count near 2^31 would run for weeks.
constexpr double kMaxIterations = 10000.0;
constexpr double kNoMaximum = kCountLimit;

std::string formatNumber(double value)
{
    std::string text = std::to_string(value);
    // to_string always prints six decimals; drop the zeros that add nothing.
    const auto dot = text.find('.');
    if (dot != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::string describeShape(std::uint64_t rows, std::uint64_t cols)
{
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// A finite real scalar in [minimum, 2^64), truncated toward zero, and at most
// `maximum` once truncated.
std::uint64_t readCount(int input, const zxArray* array, double minimum, double maximum, const char* what)
{
    const double value = kap::requireRealScalar(kPlugin, input, array, true);
    if (value < minimum)
        kap::refuseInput(kPlugin, input,
                         std::string("(") + what + ") must be at least " + formatNumber(minimum) + ", got " +
                             formatNumber(value));
    if (maximum < kNoMaximum && std::trunc(value) > maximum)
        kap::refuseInput(kPlugin, input,
                         std::string("(") + what + ") must be at most " + formatNumber(maximum) + ", got " +
                             formatNumber(value));
    if (value >= kCountLimit)
        kap::refuseInput(kPlugin, input, std::string("(") + what + ") must be below 2^64, got " + formatNumber(value));
    return static_cast<std::uint64_t>(value);
}

struct CheckedInputs {
    zxClassID classId;
    kap::superpixels::ImageShape shape;
    kap::superpixels::SegmentationParams params;
    std::vector<std::uint8_t> validity; // empty without a mask
};

CheckedInputs checkInputs(int inputCount, const zxArray* inputs[])
{
    if (inputCount < 4 || inputCount > 5)
        throw std::invalid_argument(std::string(kPlugin) + ": expects 4 inputs, or 5 with a mask, got " +
                                    std::to_string(inputCount < 0 ? 0 : inputCount));
    kap::requireInputCount(kPlugin, inputCount, inputs, inputCount);
    CheckedInputs checked{};
    checked.classId = zxGetClassID(inputs[0]);
    // Only the first dimensions are read; any further one would leave part of
    // an array unread or, if empty, hold fewer values than are read.
    if (zxGetNumberOfDimensions(inputs[0]) > 2)
        kap::refuseInput(kPlugin, 1, "must be a rows x cols image, got " + kap::describeDimensions(inputs[0]));
    const std::uint64_t* guideDims = zxGetDimensions(inputs[0]);
    checked.shape.rows = guideDims[0];
    checked.shape.cols = guideDims[1];
    if (checked.shape.rows == 0 || checked.shape.cols == 0)
        kap::refuseInput(kPlugin, 1, "must not be empty, got " + describeShape(checked.shape.rows, checked.shape.cols));
    checked.params.numSuperpixels = readCount(2, inputs[1], 1.0, kNoMaximum, "number of superpixels");
    checked.params.numIterations = readCount(3, inputs[2], 0.0, kMaxIterations, "number of iterations");

    const zxClassID cubeClass = zxGetClassID(inputs[3]);
    if (cubeClass != checked.classId)
        kap::refuseInput(kPlugin, 4,
                         std::string("must have the class of input 1 (") + kap::className(checked.classId) + "), got " +
                             kap::className(cubeClass));
    if (zxGetNumberOfDimensions(inputs[3]) > 3)
        kap::refuseInput(kPlugin, 4, "must be a rows x cols x bands cube, got " + kap::describeDimensions(inputs[3]));
    const std::uint64_t* cubeDims = zxGetDimensions(inputs[3]);
    if (cubeDims[0] != checked.shape.rows || cubeDims[1] != checked.shape.cols)
        kap::refuseInput(kPlugin, 4,
                         "must have the rows and columns of input 1 (" +
                             describeShape(checked.shape.rows, checked.shape.cols) + "), got " +
                             describeShape(cubeDims[0], cubeDims[1]));
    checked.shape.bands = cubeDims[2];
    // Without bands there is no spectrum to compare pixels by.
    if (checked.shape.bands == 0)
        kap::refuseInput(kPlugin, 4, "must have at least one band, got " + kap::describeDimensions(inputs[3]));
    if (inputCount == 5)
        checked.validity =
            kap::superpixels::readValidity(kPlugin, 5, inputs[4], checked.shape.rows, checked.shape.cols);
    return checked;
}

template <class T>
void segment(const CheckedInputs& in, const zxArray* inputs[], zxArray* labelMap, double* count)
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
    const CheckedInputs checked = checkInputs(inputCount, inputs);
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
