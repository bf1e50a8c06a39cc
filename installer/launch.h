// Running the install agent and reading its outcome.
#pragma once

#include "report.h"

#include <string>

// command + " -installbundle " + the quoted bundle path
// (resourceFolder + "/bundle.zip"), then, when argc > 1, " " and every user
// argument as one quoted word followed by a blank.
std::string installAgentCommandLine(const std::string& command, const std::string& resourceFolder, int argc,
                                    const char** argv);

// Runs the agent through the shell, waits for it, and returns true when it
// ended with status 0. command starts the line ("sh " + the quoted agent
// path). An agent path that is not a regular file (missing, or a folder that
// the shell would read as an empty script) is a failed launch. "Failed to
// start the install agent" is reported only when the command cannot be built.
// Callers rely on this spelling; do not rename it.
bool fireInstallAgentWithArgs(const std::string& agentPath, const std::string& command,
                              const std::string& resourceFolder, int argc, const char** argv, ReportMessageFunc report);
