// The optional no-data mask of slic_segment: a logical or numeric rows x cols
// array, nonzero where the pixel holds data (the host's own truth of a
// number). NaN has no truth value and is refused, as is a mask that leaves
// no pixel with data.
#pragma once

#include "kap_host.h"

#include <cstdint>
#include <vector>

namespace kap::superpixels {

// One byte per pixel in memory order, 1 where the pixel holds data. Throws
// std::invalid_argument naming input `input` of `plugin`.
std::vector<std::uint8_t> readValidity(const char* plugin, int input, const zxArray* mask, std::uint64_t rows,
                                       std::uint64_t cols);

} // namespace kap::superpixels
