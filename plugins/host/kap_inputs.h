// Input checks shared by the plug-in entries. Every refusal is a
// std::invalid_argument whose message starts with the plug-in's name and
// names the input and the rule it broke, e.g.
//   "ncls_unmix: input 2 must hold at least 4 doubles".
#pragma once

#include "kap_host.h"
#include "kap_text.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace kap {

inline const char* className(zxClassID id)
{
    switch (id) {
    case zxLOGICAL_CLASS: return "logical";
    case zxCHAR_CLASS: return "char";
    case zxDOUBLE_CLASS: return "double";
    case zxSINGLE_CLASS: return "single";
    case zxINT8_CLASS: return "int8";
    case zxUINT8_CLASS: return "uint8";
    case zxINT16_CLASS: return "int16";
    case zxUINT16_CLASS: return "uint16";
    case zxINT32_CLASS: return "int32";
    case zxUINT32_CLASS: return "uint32";
    case zxINT64_CLASS: return "int64";
    case zxUINT64_CLASS: return "uint64";
    default: return "unknown";
    }
}

inline bool isNumericClass(zxClassID id)
{
    return id == zxDOUBLE_CLASS || id == zxSINGLE_CLASS || (id >= zxINT8_CLASS && id <= zxUINT64_CLASS);
}

// "6 x 8 x 3": every dimension of an array, for messages.
inline std::string describeDimensions(const zxArray* array)
{
    return dimensionsText(zxGetDimensions(array), zxGetNumberOfDimensions(array));
}

[[noreturn]] inline void refuseInput(const char* plugin, int input, const std::string& rule)
{
    throw std::invalid_argument(std::string(plugin) + ": input " + std::to_string(input) + " " + rule);
}

// Refuses a call with fewer than `required` inputs (or a null one among
// them); with `exact`, also one with more.
inline void requireInputCount(const char* plugin, int inputCount, const zxArray* inputs[], int required,
                              bool exact = false)
{
    if (inputCount < required || (exact && inputCount != required) || (required > 0 && inputs == nullptr))
        throw std::invalid_argument(std::string(plugin) + ": expects " + std::to_string(required) + " inputs, got " +
                                    std::to_string(inputCount < 0 ? 0 : inputCount));
    for (int k = 0; k < required; ++k)
        if (inputs[k] == nullptr) refuseInput(plugin, k + 1, "is missing");
}

// Input `input` (1-based) must be a real double matrix (two dimensions).
inline void requireDoubleMatrix(const char* plugin, int input, const zxArray* array)
{
    if (zxGetClassID(array) != zxDOUBLE_CLASS)
        refuseInput(plugin, input,
                    std::string("must be a real double matrix, got class ") + className(zxGetClassID(array)));
    if (zxGetNumberOfDimensions(array) > 2)
        refuseInput(plugin, input,
                    "must be a real double matrix, got an array of " + std::to_string(zxGetNumberOfDimensions(array)) +
                        " dimensions");
}

// Input `input` must be one real numeric value; returns it as a double.
// `finite` also refuses NaN and infinities.
inline double requireRealScalar(const char* plugin, int input, const zxArray* array, bool finite)
{
    if (!isNumericClass(zxGetClassID(array)) && zxGetClassID(array) != zxLOGICAL_CLASS)
        refuseInput(plugin, input,
                    std::string("must be a real numeric scalar, got class ") + className(zxGetClassID(array)));
    if (zxGetNumberOfElements(array) != 1)
        refuseInput(plugin, input,
                    "must be a real numeric scalar, got " + std::to_string(zxGetNumberOfElements(array)) + " elements");
    const double value = zxGetScalar(array);
    if (finite && !std::isfinite(value))
        refuseInput(plugin, input, "must be a finite real scalar, got " + std::to_string(value));
    return value;
}

namespace detail {

template <class T>
std::uint64_t firstNonFinite(const T* values, std::uint64_t count)
{
    std::uint64_t i = 0;
    while (i < count && std::isfinite(values[i])) ++i;
    return i;
}

} // namespace detail

// Refuses input `input`, a real single or double array, for its non-finite
// element at column-major position `at`, named by its position along `axes`
// (for example {"row", "column", "band"}), counting from 1.
[[noreturn]] inline void refuseNonFiniteElement(const char* plugin, int input, const zxArray* array,
                                                std::initializer_list<const char*> axes, std::uint64_t at)
{
    const void* data = zxGetData(array);
    const double value = zxGetClassID(array) == zxDOUBLE_CLASS ? static_cast<const double*>(data)[at]
                                                               : static_cast<const float*>(data)[at];
    const std::uint64_t* dims = zxGetDimensions(array);
    std::string where;
    std::uint64_t rest = at;
    std::size_t axis = 0;
    for (const char* name : axes) {
        const bool last = axis + 1 == axes.size();
        const std::uint64_t index = last ? rest : rest % dims[axis];
        where += (axis == 0 ? " at " : ", ") + std::string(name) + " " + std::to_string(index + 1);
        rest /= dims[axis];
        ++axis;
    }
    refuseInput(plugin, input, "must hold finite values only, got " + numberText(value) + where + " (counting from 1)");
}

// Input `input`, a real single or double array, must hold no NaN and no
// infinity; the refusal names the first offending element.
inline void requireFiniteValues(const char* plugin, int input, const zxArray* array,
                                std::initializer_list<const char*> axes)
{
    const std::uint64_t count = zxGetNumberOfElements(array);
    const void* data = zxGetData(array);
    const std::uint64_t at = zxGetClassID(array) == zxDOUBLE_CLASS
                                 ? detail::firstNonFinite(static_cast<const double*>(data), count)
                                 : detail::firstNonFinite(static_cast<const float*>(data), count);
    if (at != count) refuseNonFiniteElement(plugin, input, array, axes, at);
}

} // namespace kap
