// The look a whole-scene unmixing plug-in takes at every pixel before it is
// solved: a NaN or an infinity is caught inside the parallel pixel loop, so
// that a caller needs no pass of its own over the scene to find them.
#pragma once

#include "dot.h"
#include "kap_inputs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kap::unmixing {

// What a pixel holding a non-finite value means to the call.
enum class NonFinitePixels {
    refuse,      // the call is refused, naming the first such value
    nanIsNoData, // a pixel with a NaN holds no data and comes back NaN; an infinity is refused
};

// Lowers `held` to `value` when it is smaller. Every candidate is offered, so
// the smallest wins whatever order the threads offer them in.
inline void lowerTo(std::atomic<std::uint64_t>& held, std::uint64_t value)
{
    std::uint64_t seen = held.load();
    while (value < seen && !held.compare_exchange_weak(seen, value)) {}
}

// One per call, shared by every thread of the pixel loop.
class PixelScreen {
public:
    // `values`: L x N, the size of the bands x pixels matrix screened.
    PixelScreen(NonFinitePixels rule, std::uint64_t values) : rule_(rule), firstRefused_(values) {}

    enum class Verdict { solve, noData, refused };

    // Pixel j, the `bands` values at y. `squares` receives their sum of
    // squares: non-finite only when a value is (or when a huge finite one
    // overflows it), so the pixel is searched only then.
    Verdict examine(const double* y, std::uint64_t bands, std::uint64_t j, double& squares)
    {
        squares = linalg::dot(static_cast<linalg::blas_int>(bands), y, y);
        if (std::isfinite(squares)) return Verdict::solve;
        const std::uint64_t bad = detail::firstNonFinite(y, bands);
        if (bad == bands) return Verdict::solve;
        if (rule_ == NonFinitePixels::nanIsNoData &&
            std::any_of(y + bad, y + bands, [](double v) { return std::isnan(v); }))
            return Verdict::noData;
        lowerTo(firstRefused_, bands * j + bad);
        return Verdict::refused;
    }

    // The column-major position of the first value refused, or L x N.
    std::uint64_t firstRefused() const { return firstRefused_.load(); }

private:
    NonFinitePixels rule_;
    std::atomic<std::uint64_t> firstRefused_;
};

// Refuses the call when `screen` refused a value of `pixels` (input `input`).
inline void refuseScreenedPixels(const char* plugin, int input, const zxArray* pixels, const PixelScreen& screen)
{
    const std::uint64_t at = screen.firstRefused();
    if (at < zxGetNumberOfElements(pixels)) refuseNonFiniteElement(plugin, input, pixels, {"row", "column"}, at);
}

inline constexpr double kNoData = std::numeric_limits<double>::quiet_NaN();

} // namespace kap::unmixing
