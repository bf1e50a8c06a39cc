// Fetching the install-agent archive when the package holds no agent.
#pragma once

#include "report.h"

// Fetches the archive from address (or from $KV_INTERNAL_INSTALL_AGENT_URL
// when that is set), with archiveDestination naming where the caller expects
// it. True means the caller is to go on and run the agent from the per-user
// cache (unpacking archiveDestination into it first when the cache holds no
// agent); false means there is nothing for the caller to run.
// Callers rely on this spelling; do not rename it.
bool downloadInstallAgentFromKV(const char* archiveDestination, const char* address, ReportMessageFunc report);
