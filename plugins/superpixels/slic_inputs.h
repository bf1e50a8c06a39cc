// The boundary of slic_segment: reads the host's four to six inputs, checks
// them against the usage its entry documents, and turns them into native
// values. Every refusal is a std::invalid_argument naming the plug-in, the
// input and the rule, raised before any output exists.
#pragma once

#include "kap_host.h"
#include "superpixel_engine.h"

#include <cstdint>
#include <vector>

namespace kap::superpixels {

inline constexpr const char* kPluginName = "slic_segment";

struct SlicCall {
    zxClassID classId = zxUNKNOWN_CLASS; // of the guide and the cube
    ImageShape shape;
    SegmentationParams params;
    std::vector<std::uint8_t> validity; // empty without a mask
};

SlicCall readSlicInputs(int inputCount, const zxArray* inputs[]);

} // namespace kap::superpixels
