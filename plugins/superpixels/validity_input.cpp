/*
 * Turns a host array into one byte per pixel, refusing masks that cannot be used. The class and
 * shape checks come first because the conversion picks its element type from the class and reads
 * rows * cols elements without checking either again. The NaN count and the search for a data
 * pixel then work on the converted result.
 */
#include "validity_input.h"

#include "kap_inputs.h"
#include "kap_text.h"

#include <cmath>
#include <string>
#include <type_traits>

namespace kap::superpixels {

namespace {

// Nonzero -> 1; returns how many values were NaN.
template <class E>
std::uint64_t truthOf(const zxArray* mask, std::vector<std::uint8_t>& valid)
{
    const E* values = static_cast<const E*>(zxGetData(mask));
    std::uint64_t notANumber = 0;
    for (std::size_t p = 0; p < valid.size(); ++p) {
        // NaN != 0 is true, so the next line marks a NaN as data; only this count lets the caller
        // refuse it.
        if constexpr (std::is_floating_point_v<E>) notANumber += std::isnan(values[p]) ? 1 : 0;
        // The values 0, -0.0, 0.5 and -3 give 0, 0, 1 and 1.
        valid[p] = values[p] != E(0) ? 1 : 0;
    }
    return notANumber;
}

std::uint64_t truthOf(zxClassID classId, const zxArray* mask, std::vector<std::uint8_t>& valid)
{
    switch (classId) {
    case zxDOUBLE_CLASS: return truthOf<double>(mask, valid);
    case zxSINGLE_CLASS: return truthOf<float>(mask, valid);
    case zxLOGICAL_CLASS:
    case zxUINT8_CLASS: return truthOf<std::uint8_t>(mask, valid);
    case zxINT8_CLASS: return truthOf<std::int8_t>(mask, valid);
    case zxINT16_CLASS: return truthOf<std::int16_t>(mask, valid);
    case zxUINT16_CLASS: return truthOf<std::uint16_t>(mask, valid);
    case zxINT32_CLASS: return truthOf<std::int32_t>(mask, valid);
    case zxUINT32_CLASS: return truthOf<std::uint32_t>(mask, valid);
    case zxINT64_CLASS: return truthOf<std::int64_t>(mask, valid);
    // Relies on the caller's class check: any class without a case above is read as 8-byte
    // elements.
    default: return truthOf<std::uint64_t>(mask, valid);
    }
}

} // namespace

std::vector<std::uint8_t> readValidity(const char* plugin, int input, const zxArray* mask, std::uint64_t rows,
                                       std::uint64_t cols)
{
    const std::string expected =
        "must be a logical or numeric " + shapeText(rows, cols) + " mask (true where the pixel holds data), got ";
    const zxClassID classId = zxGetClassID(mask);
    if (classId != zxLOGICAL_CLASS && !isNumericClass(classId))
        refuseInput(plugin, input, expected + "class " + className(classId));
    const std::uint64_t* dims = zxGetDimensions(mask);
    // Comparing element counts would not do: a 3 x 2 mask for a 2 x 3 scene has six elements too,
    // but in another pixel order.
    if (zxGetNumberOfDimensions(mask) > 2 || dims[0] != rows || dims[1] != cols)
        refuseInput(plugin, input, expected + describeDimensions(mask));
    std::vector<std::uint8_t> valid(rows * cols);
    const std::uint64_t notANumber = truthOf(classId, mask, valid);
    if (notANumber > 0)
        refuseInput(plugin, input, "must not hold NaN (it has no truth value), found " + std::to_string(notANumber));
    bool any = false;
    // With zero rows or columns the loop never runs, so an empty mask is refused as well.
    for (const std::uint8_t v : valid) any = any || v != 0;
    if (!any) refuseInput(plugin, input, "marks no pixel as holding data");
    return valid;
}

} // namespace kap::superpixels
