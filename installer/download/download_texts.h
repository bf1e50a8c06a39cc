// The texts of the download window and its system-log lines.
#pragma once

#include <cstdint>
#include <string>

namespace kap::download {

inline constexpr const char* kDownloadingText = "Downloading";
inline constexpr const char* kInitializingText = "Initializing the installer";
inline constexpr const char* kUnzipFailedText = "Failed to unzip the installer.";
inline constexpr const char* kTransferErrorText =
    "Error during the download process.\nSee the log in Console app for more information.";
inline constexpr const char* kWaitingText = "Waiting for another installer of this user to finish";
inline constexpr const char* kCacheRefusedText = "The install agent cache cannot be used.";
inline constexpr const char* kInterruptedText = "The download was interrupted.";
inline constexpr const char* kCloseTitle = "Close";

// "Download failed with error code %ld"
std::string httpErrorText(long status);
// "Download failed with http error code- %ld"
std::string httpErrorLogLine(long status);
// "Download failed! Error code- %3.0f", the status as a floating-point number
std::string finishedHttpErrorLogLine(long status);
// Beside the bar: "2.5 kB of 10.0 kB (25%)", or "2.5 kB" while the total
// is not known (total -1).
std::string progressText(std::int64_t received, std::int64_t total);
// "Download failed! Error - %@ %@"
std::string transferErrorLogLine(const std::string& description, const std::string& failingUrl);

} // namespace kap::download
