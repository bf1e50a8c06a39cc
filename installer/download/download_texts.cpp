/*
 * Builds the download texts that contain numbers or addresses, for the window and for the log. The
 * functions keep no state, so they can be called in any order.
 */
#include "download_texts.h"

#include <algorithm>
#include <cstdio>

namespace kap::download {
namespace {

template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    // Longer results are cut to 127 characters, so this suits short patterns with numbers; texts
    // of unknown length are joined as strings instead.
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
}

} // namespace

std::string httpErrorText(long status) { return format("Download failed with error code %ld", status); }

std::string httpErrorLogLine(long status) { return format("Download failed with http error code- %ld", status); }

std::string finishedHttpErrorLogLine(long status)
{
    return format("Download failed! Error code- %3.0f", static_cast<double>(status));
}

namespace {

std::string byteCount(std::int64_t bytes)
{
    // Units are decimal: 999 gives "999 bytes" and 2500 gives "2.5 kB".
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1000 * 1000) return format("%.1f kB", static_cast<double>(bytes) / 1e3);
    return format("%.1f MB", static_cast<double>(bytes) / 1e6);
}

} // namespace

std::string progressText(std::int64_t received, std::int64_t total)
{
    if (total < 0) return byteCount(received);
    // Whole per cent, never rounded up to a full bar that is not full.
    const std::int64_t percent = total > 0 ? std::min<std::int64_t>(100, received * 100 / total) : 100;
    // Integer division drops the fraction, so 1999 of 2000 gives 99%. A total of 0 skips the
    // division and counts as 100.
    return byteCount(received) + " of " + byteCount(total) + " (" + std::to_string(percent) + "%)";
}

std::string transferErrorLogLine(const std::string& description, const std::string& failingUrl)
{
    return "Download failed! Error - " + description + " " + failingUrl;
}

} // namespace kap::download
