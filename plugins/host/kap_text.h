// Sizes and values as the plug-ins' messages write them, so that every
// refusal spells a shape or a number the same way.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace kap {

// "6 x 8 x 3": the first `count` sizes of a dimension vector.
inline std::string dimensionsText(const std::uint64_t* sizes, std::uint64_t count)
{
    std::string text = std::to_string(sizes[0]);
    for (std::uint64_t d = 1; d < count; ++d) text += " x " + std::to_string(sizes[d]);
    return text;
}

// "6 x 8": a rows x cols shape.
inline std::string shapeText(std::uint64_t rows, std::uint64_t cols)
{
    const std::uint64_t sizes[] = {rows, cols};
    return dimensionsText(sizes, 2);
}

// A value as people read it, in the fewest digits that give it back exactly:
// "nan", "-inf", "0.25", "2147483648", "1e+300".
inline std::string numberText(double value)
{
    char text[64];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}

} // namespace kap
