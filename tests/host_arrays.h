// Host arrays from and to plain values, for the C++ tests.
#pragma once

#include "kaphost.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kaphost {

template <class T>
struct ClassOf;
template <>
struct ClassOf<double> {
    static constexpr zxClassID value = zxDOUBLE_CLASS;
};
template <>
struct ClassOf<float> {
    static constexpr zxClassID value = zxSINGLE_CLASS;
};
template <>
struct ClassOf<std::int8_t> {
    static constexpr zxClassID value = zxINT8_CLASS;
};
template <>
struct ClassOf<std::uint8_t> {
    static constexpr zxClassID value = zxUINT8_CLASS;
};
template <>
struct ClassOf<std::int16_t> {
    static constexpr zxClassID value = zxINT16_CLASS;
};
template <>
struct ClassOf<std::uint16_t> {
    static constexpr zxClassID value = zxUINT16_CLASS;
};
template <>
struct ClassOf<std::int32_t> {
    static constexpr zxClassID value = zxINT32_CLASS;
};
template <>
struct ClassOf<std::uint32_t> {
    static constexpr zxClassID value = zxUINT32_CLASS;
};
template <>
struct ClassOf<std::int64_t> {
    static constexpr zxClassID value = zxINT64_CLASS;
};
template <>
struct ClassOf<std::uint64_t> {
    static constexpr zxClassID value = zxUINT64_CLASS;
};

// An owning array of `dims` filled from `values` (column-major).
template <class T>
ArrayPtr makeArray(const std::vector<std::uint64_t>& dims, const std::vector<T>& values)
{
    ArrayPtr array = createArray(ClassOf<T>::value, dims);
    if (values.size() != zxGetNumberOfElements(array.get()))
        throw std::invalid_argument("makeArray: value count does not match the dimensions");
    T* data = static_cast<T*>(zxGetData(array.get()));
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return array;
}

inline ArrayPtr makeScalar(double value) { return makeArray<double>({1, 1}, {value}); }

template <class T>
std::vector<T> values(const zxArray* array)
{
    const T* data = static_cast<const T*>(zxGetData(array));
    return std::vector<T>(data, data + zxGetNumberOfElements(array));
}

} // namespace kaphost
