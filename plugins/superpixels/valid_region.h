// Segmentation of the pixels that hold data only.
//
// The engine runs on the smallest box of rows and columns around the pixels
// marked as holding data, as if the caller had cut the scene to it: the seed
// grid, the windows and every position follow the box, so a scene whose
// no-data pixels form a border gives, inside the border, exactly the labels
// and the count of a call on the cut scene. No-data pixels inside the box
// take no part either (see the engine); every no-data pixel gets label 0.
#pragma once

#include "superpixel_engine.h"

#include <cstdint>

namespace kap::superpixels {

// validity: rows x cols bytes, 0 where a pixel holds no data; at least one
// pixel must hold data. labelMapOut: rows x cols doubles.
template <class T>
void segmentValidPixels(const T* guide, SegmentationParams params, ImageShape shape, const T* cube,
                        const std::uint8_t* validity, double* labelMapOut, double* segmentCountOut,
                        CallProgress& progress = CallProgress::none());

} // namespace kap::superpixels
