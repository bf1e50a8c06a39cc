// Unpacking an install-agent archive with the system's unzip tool.
#pragma once

#include "report.h"

#include <string>

// Runs "<tool> -qq -o <archive> -d <destination>" (every word quoted) and
// waits: a quiet extraction that overwrites without asking and creates the
// destination when missing. False without a message when nothing exists at
// archive or the command cannot be built; false after "Failed to unzip the
// install agent" when the tool ends with a non-zero status.
// Callers rely on this spelling; do not rename it.
bool unzipInstallAgent(const std::string& archive, const std::string& destination, const std::string& tool,
                       ReportMessageFunc report);
