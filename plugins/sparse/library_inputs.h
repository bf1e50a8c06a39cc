// The two inputs every plug-in on a spectral library starts with: the
// library A (bands x spectra) and the pixels Y (bands x pixels), double
// matrices whose rows are the same bands, every value finite.
#pragma once

#include "kap_host.h"
#include "kap_inputs.h"
#include "kap_text.h"

#include <cstdint>
#include <string>

namespace kap::sparse {

struct LibraryShapes {
    std::uint64_t bands = 0;
    std::uint64_t library = 0;
    std::uint64_t pixels = 0;
};

// Inputs 1 and 2 checked, refused by input number in `plugin`'s name.
inline LibraryShapes readLibraryAndPixels(const char* plugin, const zxArray* inputs[])
{
    requireDoubleMatrix(plugin, 1, inputs[0]);
    requireDoubleMatrix(plugin, 2, inputs[1]);
    const LibraryShapes shapes{zxGetM(inputs[0]), zxGetN(inputs[0]), zxGetN(inputs[1])};
    if (shapes.library < 1 || shapes.bands < 1)
        refuseInput(plugin, 1,
                    "must have at least one row (band) and one column (spectrum), got " +
                        shapeText(shapes.bands, shapes.library));
    if (zxGetM(inputs[1]) != shapes.bands)
        refuseInput(plugin, 2,
                    "must have as many rows as input 1 (" + std::to_string(shapes.bands) + "), got " +
                        shapeText(zxGetM(inputs[1]), shapes.pixels));
    requireFiniteValues(plugin, 1, inputs[0], {"row", "column"});
    requireFiniteValues(plugin, 2, inputs[1], {"row", "column"});
    return shapes;
}

} // namespace kap::sparse
