#include "agent_source.h"

#include "agent_cache.h"
#include "download_agent.h"
#include "installer_constants.h"
#include "paths.h"
#include "platform.h"
#include "unzip_agent.h"

namespace {

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isShippedArchiveName(const std::string& name)
{
    const std::string prefix = installer::kShippedArchivePrefix;
    const std::string suffix = installer::kShippedArchiveSuffix;
    return name.size() >= prefix.size() + suffix.size() && startsWith(name, prefix) && endsWith(name, suffix);
}

// A path of four characters or fewer never counts as an archive.
bool namesArchive(const std::string& path)
{
    return path.size() > 4 && endsWith(path, installer::kShippedArchiveSuffix);
}

// Unpacks the agent archive into folder; the script's path, or empty after
// reporting the failure.
std::string unpackAgentArchive(const std::string& archive, const std::string& folder, ReportMessageFunc report)
{
    if (!unzipInstallAgent(archive, folder, installer::kUnzipTool, report)) {
        report("Failed to initialize the install agent.", true);
        return "";
    }
    return getInstallAgentExecutable(folder);
}

} // namespace

std::string findShippedInstallAgentArchive(const std::string& defaultLocation)
{
    const std::string folder = directoryOfPath(defaultLocation);
    const auto names = platform::listFolder(folder);
    if (!names) return "";
    for (const auto& name : *names) {
        if (isShippedArchiveName(name)) return folder + installer::kPathSeparator + name;
    }
    return "";
}

std::string sourceInstallAgentFromDownload(const std::string& payloadFolder, const std::string& address,
                                           ReportMessageFunc report)
{
    const std::string agentFolder = installAgentFolderIn(getInstallAgentCacheDir());
    mkpath(agentFolder, installer::kPrivateFolderMode);
    const std::string archive = payloadFolder + installer::kPathSeparator + installer::kArchiveName;
    if (!downloadInstallAgentFromKV(archive.c_str(), address.c_str(), report)) return "";
    const std::string cached = installAgentDirOnDisk();
    if (!cached.empty()) return getInstallAgentExecutable(cached);
    return unpackAgentArchive(archive, agentFolder, report);
}

std::string sourceInstallAgent(const std::string& payloadFolder, const std::string& address, ReportMessageFunc report)
{
    std::string location = getDefaultInstallAgentLocation();
    const bool present = !location.empty() && platform::fileExists(location);
    if (present && !namesArchive(location)) return location;
    if (!present) location = findShippedInstallAgentArchive(location);
    if (!location.empty()) return unpackAgentArchive(location, payloadFolder, report);
    return sourceInstallAgentFromDownload(payloadFolder, address, report);
}
