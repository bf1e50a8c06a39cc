#include "launch.h"

#include "installer_constants.h"
#include "platform.h"
#include "shell.h"

#include <exception>

std::string installAgentCommandLine(const std::string& command, const std::string& resourceFolder, int argc,
                                    const char** argv)
{
    std::string tail =
        " -installbundle " + smart_quote(resourceFolder + installer::kPathSeparator + installer::kBundleArchiveName);
    if (argc > 1) tail += " " + argv2cmdline(argc, argv);
    return command + tail;
}

bool fireInstallAgentWithArgs(const std::string& agentPath, const std::string& command,
                              const std::string& resourceFolder, int argc, const char** argv, ReportMessageFunc report)
{
    // The shell runs a folder as an empty script and ends with status 0, which
    // would pass for a successful install that did nothing.
    if (!platform::isRegularFile(agentPath)) return false;
    try {
        const std::string commandLine = installAgentCommandLine(command, resourceFolder, argc, argv);
        return call_system(agentPath, commandLine) == 0;
    } catch (const std::exception&) {
        report("Failed to start the install agent", true);
        return false;
    }
}
