#include "paths.h"

#include "installer_constants.h"
#include "platform.h"

#include <cerrno>

#include <sys/stat.h>

namespace {

// Longest program path taken from the system; a longer one is refused rather
// than cut, because a cut path names some other file.
constexpr std::size_t kMaxExecutablePath = 1023;

// 0 when path is a folder or was missing (and creation was attempted);
// -1 with ENOTDIR when something else is there.
int ensureFolder(const std::string& path, std::uint16_t mode)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        mkdir(path.c_str(), mode);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

} // namespace

std::string getPathToExecutable()
{
    if (const auto bundle = platform::mainBundle()) return bundle->bundlePath;
    const auto target = platform::executableLinkTarget();
    if (!target || target->size() > kMaxExecutablePath) return "";
    return *target;
}

std::string directoryOfPath(const std::string& path)
{
    const auto cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return path;
    return path.substr(0, cut);
}

std::string getDirectoryOfExecutable()
{
    const std::string path = getPathToExecutable();
    if (path.empty()) return "";
    return directoryOfPath(path);
}

std::string getBundleLocation()
{
    if (const auto bundle = platform::mainBundle()) return bundle->resourcePath.value_or(bundle->bundlePath);
    return getDirectoryOfExecutable();
}

std::string getDefaultInstallAgentLocation()
{
    const auto bundle = platform::mainBundle();
    if (!bundle || !bundle->resourcePath) return "";
    const std::string& resources = *bundle->resourcePath;
    const std::string preplaced = resources + installer::kPathSeparator + installer::kPreplacedAgentName;
    if (platform::fileExists(preplaced)) return preplaced;
    return resources + installer::kPathSeparator + installer::kArchiveName;
}

int mkpath(const std::string& path, std::uint16_t mode)
{
    std::size_t componentStart = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // A leading or doubled separator ends an empty component.
        if (slash > componentStart && ensureFolder(path.substr(0, slash), mode) != 0) return -1;
        componentStart = slash + 1;
    }
    return ensureFolder(path, mode);
}
