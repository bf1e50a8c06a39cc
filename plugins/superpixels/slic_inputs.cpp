#include "slic_inputs.h"

#include "kap_inputs.h"
#include "kap_text.h"
#include "validity_input.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kap::superpixels {

namespace {

// 2^64: the first double that no unsigned 64-bit integer holds.
constexpr double kCountLimit = 18446744073709551616.0;
// The centres settle within a few tens of rounds; ten thousand is far beyond
// any use and still ends, while a count near 2^31 would run for weeks.
constexpr double kMaxIterations = 10000.0;
constexpr double kNoMaximum = kCountLimit;
// Far past the weight at which every cell is the nearest seed's (the
// spectral term of distinct materials is a few times the norm or less),
// and small enough that w |x| stays finite in single precision.
constexpr double kMaxCompactness = 1.0e6;

// A finite real scalar in [minimum, 2^64), truncated toward zero, and at most
// `maximum` once truncated.
std::uint64_t readCount(int input, const zxArray* array, double minimum, double maximum, const char* what)
{
    const double value = requireRealScalar(kPluginName, input, array, true);
    if (value < minimum)
        refuseInput(kPluginName, input,
                    std::string("(") + what + ") must be at least " + numberText(minimum) + ", got " +
                        numberText(value));
    if (maximum < kNoMaximum && std::trunc(value) > maximum)
        refuseInput(kPluginName, input,
                    std::string("(") + what + ") must be at most " + numberText(maximum) + ", got " +
                        numberText(value));
    if (value >= kCountLimit)
        refuseInput(kPluginName, input, std::string("(") + what + ") must be below 2^64, got " + numberText(value));
    return static_cast<std::uint64_t>(value);
}

} // namespace

SlicCall readSlicInputs(int inputCount, const zxArray* inputs[])
{
    if (inputCount < 4 || inputCount > 6)
        throw std::invalid_argument(std::string(kPluginName) +
                                    ": expects 4 inputs, 5 with a mask, or 6 with a mask (empty for none) and a "
                                    "compactness, got " +
                                    std::to_string(inputCount < 0 ? 0 : inputCount));
    requireInputCount(kPluginName, inputCount, inputs, inputCount);
    SlicCall call;
    call.classId = zxGetClassID(inputs[0]);
    // Only the first dimensions are read; any further one would leave part of
    // an array unread or, if empty, hold fewer values than are read.
    if (zxGetNumberOfDimensions(inputs[0]) > 2)
        refuseInput(kPluginName, 1, "must be a rows x cols image, got " + describeDimensions(inputs[0]));
    const std::uint64_t* guideDims = zxGetDimensions(inputs[0]);
    call.shape.rows = guideDims[0];
    call.shape.cols = guideDims[1];
    if (call.shape.rows == 0 || call.shape.cols == 0)
        refuseInput(kPluginName, 1, "must not be empty, got " + shapeText(call.shape.rows, call.shape.cols));
    call.params.numSuperpixels = readCount(2, inputs[1], 1.0, kNoMaximum, "number of superpixels");
    call.params.numIterations = readCount(3, inputs[2], 0.0, kMaxIterations, "number of iterations");

    const zxClassID cubeClass = zxGetClassID(inputs[3]);
    if (cubeClass != call.classId)
        refuseInput(kPluginName, 4,
                    std::string("must have the class of input 1 (") + className(call.classId) + "), got " +
                        className(cubeClass));
    if (zxGetNumberOfDimensions(inputs[3]) > 3)
        refuseInput(kPluginName, 4, "must be a rows x cols x bands cube, got " + describeDimensions(inputs[3]));
    const std::uint64_t* cubeDims = zxGetDimensions(inputs[3]);
    if (cubeDims[0] != call.shape.rows || cubeDims[1] != call.shape.cols)
        refuseInput(kPluginName, 4,
                    "must have the rows and columns of input 1 (" + shapeText(call.shape.rows, call.shape.cols) +
                        "), got " + shapeText(cubeDims[0], cubeDims[1]));
    call.shape.bands = cubeDims[2];
    // Without bands there is no spectrum to compare pixels by.
    if (call.shape.bands == 0)
        refuseInput(kPluginName, 4, "must have at least one band, got " + describeDimensions(inputs[3]));
    // An empty mask stands for none, so that a compactness can follow it.
    if (inputCount >= 5 && zxGetNumberOfElements(inputs[4]) != 0)
        call.validity = readValidity(kPluginName, 5, inputs[4], call.shape.rows, call.shape.cols);
    if (inputCount == 6) {
        const double compactness = requireRealScalar(kPluginName, 6, inputs[5], true);
        if (compactness < 0.0 || compactness > kMaxCompactness)
            refuseInput(kPluginName, 6,
                        "(compactness) must be from 0 to " + numberText(kMaxCompactness) + ", got " +
                            numberText(compactness));
        call.params.compactness = compactness;
    }
    return call;
}

} // namespace kap::superpixels
