#include "unzip_agent.h"

#include "platform.h"
#include "shell.h"

#include <exception>

bool unzipInstallAgent(const std::string& archive, const std::string& destination, const std::string& tool,
                       ReportMessageFunc report)
{
    if (!platform::fileExists(archive)) return false;
    int status = -1;
    try {
        // No terminal: on a full disk unzip would otherwise ask the user
        // whether to go on and wait for an answer nobody gives.
        const std::string commandLine =
            smart_quote(tool) + " -qq -o " + smart_quote(archive) + " -d " + smart_quote(destination) + " </dev/null";
        status = call_system(tool, commandLine);
    } catch (const std::exception&) {
        return false;
    }
    if (status != 0) {
        report("Failed to unzip the install agent", true);
        return false;
    }
    return true;
}
