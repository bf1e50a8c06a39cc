#include "agent_cache.h"

#include "installer_constants.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

std::string installAgentFolderIn(const std::string& cacheFolder) { return cacheFolder + installer::kAgentFolderName; }

std::string validationFilePath(const std::string& cacheFolder)
{
    // The cache folder already ends in a separator; the doubled one is harmless.
    return cacheFolder + installer::kPathSeparator + installer::kValidationFileName;
}

bool readFirstLine(const std::string& path, std::string& line)
{
    line.clear();
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    int c;
    while ((c = std::fgetc(file.get())) != EOF && c != '\n') line += static_cast<char>(c);
    // A folder opens but cannot be read: that is not an empty first line.
    return !std::ferror(file.get());
}

std::string readEndpointUrlFile(const std::string& path, ReportMessageFunc report)
{
    if (!platform::fileExists(path)) return "";
    std::string address;
    if (!readFirstLine(path, address)) {
        report("Failed to open install agent URL file", true);
        return "";
    }
    return address;
}

std::string installAgentCacheDirForHome(const std::string& home)
{
    std::string folder = home.empty() ? installer::kFallbackTempDir : home;
    if (folder.size() >= 2 && folder.back() != '/') folder += installer::kPathSeparator;
    return folder + installer::cacheSubpath();
}

std::string getInstallAgentCacheDir()
{
    const char* home = std::getenv("HOME");
    return installAgentCacheDirForHome(home != nullptr ? home : "");
}

std::string getInstallAgentExecutable(const std::string& folder)
{
    if (folder.empty()) return installer::kInstallScriptName;
    if (folder.back() == '/') return folder + installer::kInstallScriptName;
    return folder + installer::kPathSeparator + installer::kInstallScriptName;
}

std::string installAgentDirOnDisk()
{
    const std::string folder = installAgentFolderIn(getInstallAgentCacheDir()) + installer::kPathSeparator;
    if (platform::fileExists(getInstallAgentExecutable(folder))) return folder;
    return "";
}

bool isCacheValid(const std::string& cacheFolder, const std::string& validationString)
{
    if (validationString.empty()) return false;
    const std::string path = validationFilePath(cacheFolder);
    if (!platform::fileExists(path)) return false;
    std::string stored;
    return readFirstLine(path, stored) && stored == validationString;
}

void writeValidationString(const std::string& cacheFolder, const std::string& validationString)
{
    if (cacheFolder.empty() || validationString.empty()) return;
    File file(std::fopen(validationFilePath(cacheFolder).c_str(), "wb"));
    if (!file) return;
    std::fwrite(validationString.data(), 1, validationString.size(), file.get());
}
