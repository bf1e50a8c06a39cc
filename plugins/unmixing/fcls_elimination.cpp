// fcls_elimination: fcls_unmix's abundances (the elimination rule) of every
// pixel of a scene that may hold pixels without data.
//
//   X = fcls_elimination(E, Y)
//     E  L x p real double matrix of finite values, one endmember spectrum
//        per column (p >= 1)
//     Y  L x N real double matrix, one pixel spectrum per column; a pixel
//        holding a NaN has no data, an infinity is refused
//     X  p x N double; column j holds fcls_unmix's abundances of pixel j,
//        bit for bit, or NaN where the pixel has no data
//
// The pixels are looked at inside the parallel pixel loop, so a caller with
// no-data pixels needs no pass of its own to find them.
#include "fcls.h"
#include "kap_plugin.h"
#include "pixel_screen.h"
#include "unmixing_inputs.h"

namespace {
constexpr const char* kPlugin = "fcls_elimination";
}

KAP_DEFINE_REQUIRED_API_VERSION()

KAP_PLUGIN_EXPORT void kapFunction(int, zxArray* outputs[], int inputCount, const zxArray* inputs[])
{
    namespace um = kap::unmixing;
    const um::UnmixingInputs in = um::readEndmembersAndPixels(kPlugin, inputCount, inputs);
    const std::uint64_t endmembers = in.shapes.endmembers.cols;
    const std::uint64_t pixels = in.shapes.pixels.cols;
    outputs[0] = zxCreateDoubleMatrix(endmembers, pixels, zxREAL);
    auto* out = static_cast<double*>(zxGetData(outputs[0]));
    kap::CallProgress progress(pixels);
    um::PixelScreen screen(um::NonFinitePixels::nanIsNoData, in.shapes.pixels.rows * pixels);
    um::fcls_screened_core(in.shapes, in.endmembers, static_cast<double>(endmembers), in.pixels, out, screen, progress);
    um::refuseScreenedPixels(kPlugin, 2, inputs[1], screen);
}
