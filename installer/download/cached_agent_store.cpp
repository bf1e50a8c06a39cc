#include "cached_agent_store.h"

#include "agent_cache.h"
#include "file_digest.h"
#include "installer_constants.h"
#include "platform.h"
#include "unzip_agent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace kap::download {
namespace {

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string leftoverPrefix() { return std::string(installer::kAgentFolderName) + "."; }

// A fresh, empty, owner-only folder cacheFolder/installagent.<kind>XXXXXX.
std::string makeSideFolder(const std::string& cacheFolder, const std::string& kind)
{
    std::string pattern = cacheFolder + leftoverPrefix() + kind + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return "";
    return name.data();
}

// Moves folder out of the way under a name no later run accepts, then removes
// it; a run killed in between leaves only a leftover to clear.
void discardFolder(const std::string& cacheFolder, const std::string& folder)
{
    const std::string aside = makeSideFolder(cacheFolder, "old");
    if (!aside.empty() && std::rename(folder.c_str(), aside.c_str()) == 0) {
        platform::removeTree(aside);
        return;
    }
    if (!aside.empty()) platform::removeTree(aside);
    platform::removeTree(folder);
}

std::string digestFilePath(const std::string& cacheFolder) { return cacheFolder + installer::kAgentDigestFileName; }

std::string cachedScript(const std::string& cacheFolder)
{
    return getInstallAgentExecutable(installAgentFolderIn(cacheFolder));
}

// Failures are silent: the cache is then simply not valid next time.
void writeAgentDigest(const std::string& cacheFolder)
{
    const auto digest = sha256OfFile(cachedScript(cacheFolder));
    if (!digest) return;
    if (std::FILE* file = std::fopen(digestFilePath(cacheFolder).c_str(), "wb")) {
        std::fwrite(digest->data(), 1, digest->size(), file);
        std::fclose(file);
    }
}

// Whether the cached script is still the one that was unpacked: a script
// damaged on disk would otherwise be run, and fail, on every later start.
bool agentDigestMatches(const std::string& cacheFolder)
{
    std::string stored;
    if (!readFirstLine(digestFilePath(cacheFolder), stored)) return false;
    const auto digest = sha256OfFile(cachedScript(cacheFolder));
    return digest && *digest == stored;
}

} // namespace

std::string CachedAgentStore::cacheDir() { return getInstallAgentCacheDir(); }

std::string CachedAgentStore::installAgentDirOnDisk() { return ::installAgentDirOnDisk(); }

bool CachedAgentStore::isCacheValid(const std::string& cacheFolder, const std::string& validationString)
{
    return ::isCacheValid(cacheFolder, validationString) && agentDigestMatches(cacheFolder);
}

void CachedAgentStore::removeStaleAgent(const std::string& agentFolder)
{
    discardFolder(getInstallAgentCacheDir(), withoutTrailingSlash(agentFolder));
}

bool CachedAgentStore::installFetchedArchive(const std::string& archive, const std::string& cacheFolder,
                                             const std::string& validationString)
{
    const std::string staging = makeSideFolder(cacheFolder, "new");
    if (staging.empty()) {
        report_("Failed to create a folder for the install agent in " + cacheFolder, true);
        return false;
    }
    if (!unzipInstallAgent(archive, staging, installer::kUnzipTool, report_)) {
        platform::removeTree(staging);
        return false;
    }
    if (!platform::isRegularFile(getInstallAgentExecutable(staging))) {
        report_("The install agent archive holds no \"install\" script", true);
        platform::removeTree(staging);
        return false;
    }
    const std::string agentFolder = installAgentFolderIn(cacheFolder);
    const std::string validationFile = validationFilePath(cacheFolder);
    // From here until the new string is written the old one must not vouch
    // for the new agent.
    if (!validationString.empty()) ::unlink(validationFile.c_str());
    ::unlink(digestFilePath(cacheFolder).c_str());
    if (platform::fileExists(agentFolder)) discardFolder(cacheFolder, agentFolder);
    if (std::rename(staging.c_str(), agentFolder.c_str()) != 0) {
        report_("Failed to move the install agent into " + agentFolder + ": " + std::strerror(errno), true);
        platform::removeTree(staging);
        return false;
    }
    writeAgentDigest(cacheFolder);
    writeValidationString(cacheFolder, validationString);
    return true;
}

void removeLeftoverAgentFolders(const std::string& cacheFolder)
{
    const auto names = platform::listFolder(withoutTrailingSlash(cacheFolder));
    if (!names) return;
    const std::string prefix = leftoverPrefix();
    for (const std::string& name : *names) {
        if (name.compare(0, prefix.size(), prefix) == 0) platform::removeTree(cacheFolder + name);
    }
}

} // namespace kap::download
