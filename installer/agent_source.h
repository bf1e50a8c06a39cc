// Where the install agent comes from, in order of preference: an agent
// pre-placed in the resource folder, an archive shipped there (unpacked into
// the payload folder), or an archive fetched from the network and kept in the
// per-user cache.
#pragma once

#include "report.h"

#include <string>

// The path of the install agent to run, or empty when there is none (the
// cause, where there is one, has been reported).
// Callers rely on this spelling; do not rename it.
std::string sourceInstallAgent(const std::string& payloadFolder, const std::string& address, ReportMessageFunc report);

// The first shipped archive when nothing exists at defaultLocation: an entry
// of defaultLocation's folder named "InstallAgent_" ... ".zip", in the order
// the file system lists them; empty when there is none.
std::string findShippedInstallAgentArchive(const std::string& defaultLocation);

// The package holds no agent: fetch it, then pick the agent in the cache,
// unpacking the fetched archive into the cache first when it holds none.
std::string sourceInstallAgentFromDownload(const std::string& payloadFolder, const std::string& address,
                                           ReportMessageFunc report);
