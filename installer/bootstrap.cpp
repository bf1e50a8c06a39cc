#include "bootstrap.h"

#include "agent_cache.h"
#include "agent_source.h"
#include "installer_constants.h"
#include "launch.h"
#include "paths.h"
#include "shell.h"
#include "temp_dir.h"

#include <cstdlib>
#include <exception>

namespace {

int runBootstrap(int argc, const char** argv, ReportMessageFunc report)
{
    const TempDir tempDir;
    std::string payloadFolder = tempDir.getDir();
    if (payloadFolder.empty() || std::getenv(installer::kUnitTestEnv) != nullptr)
        payloadFolder = getDirectoryOfExecutable();
    const std::string resourceFolder = getBundleLocation();

    const int code = extractPayloadToDir(payloadFolder, false, report);
    if (code != 0) {
        report("Internal error: Failed to initialize application installer (" + std::to_string(code) + ")", true);
        return -1;
    }

    const std::string address =
        readEndpointUrlFile(resourceFolder + installer::kPathSeparator + installer::kAddressFileName, report);
    const std::string agentPath = sourceInstallAgent(payloadFolder, address, report);
    if (agentPath.empty()) return -1;

    const std::string command = "sh " + smart_quote(agentPath);
    if (!fireInstallAgentWithArgs(agentPath, command, resourceFolder, argc, argv, report)) {
        report("Application install was not successful.", true);
        return -1;
    }
    return 0;
}

} // namespace

int bootstrapInstallerMainFunc(int argc, const char** argv, ReportMessageFunc report)
{
    // No step throws on purpose; running out of memory is the one way left,
    // and it must still end as a reported failure with the folder removed.
    try {
        return runBootstrap(argc, argv, report);
    } catch (const std::exception& error) {
        report(std::string("Internal error: ") + error.what(), true);
        return -1;
    }
}

int extractPayloadToDir(const std::string& /*folder*/, bool /*flag*/, ReportMessageFunc /*report*/) { return 0; }
