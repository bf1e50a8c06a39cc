// The bootstrap: obtain a runnable install agent and run it against the
// install bundle of the package, handing the user's arguments on.
// Callers rely on the spelling of every name below; do not rename them.
#pragma once

#include "report.h"

#include <string>

// The whole run: 0 when the install agent ran and succeeded, -1 otherwise,
// every cause reported once through report. The temporary folder it creates
// is gone when it returns, whatever the outcome.
int bootstrapInstallerMainFunc(int argc, const char** argv, ReportMessageFunc report);

// Reserved for a payload carried inside the program itself; there is none,
// so it does nothing and returns 0.
int extractPayloadToDir(const std::string& folder, bool flag, ReportMessageFunc report);
