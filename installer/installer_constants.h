// Names and fixed values of the installer, defined once. The download window
// and the bootstrap both read them from here.
#pragma once

#include <string>

namespace installer {

inline constexpr char kPathSeparator[] = "/";
inline constexpr char kReleaseLabel[] = "T1999q";
inline constexpr char kPlatformTag[] = "darx86";

// The install-agent archive: shipped in the resource folder, or fetched and
// placed in the payload folder under this name.
inline constexpr char kArchiveName[] = "InstallAgent.zip";
// Further shipped archives: a name that begins and ends with these.
inline constexpr char kShippedArchivePrefix[] = "InstallAgent_";
inline constexpr char kShippedArchiveSuffix[] = ".zip";
// A pre-placed agent in the resource folder, run as it is.
inline constexpr char kPreplacedAgentName[] = "InstallerForMac";

// The folder of the cache that holds the unpacked agent, and its script.
inline constexpr char kAgentFolderName[] = "installagent";
inline constexpr char kInstallScriptName[] = "install";
// Holds the entity tag of the archive the cached agent came from.
inline constexpr char kValidationFileName[] = ".validatestring";
// Beside it: the SHA-256 of the cached script as it was unpacked.
inline constexpr char kAgentDigestFileName[] = ".agentsha256";

inline constexpr char kUnzipTool[] = "unzip";

// Entries of the resource folder.
inline constexpr char kAddressFileName[] = "installAgentURL.txt";
inline constexpr char kBundleArchiveName[] = "bundle.zip";
inline constexpr char kSplashPictureName[] = "splash.png";

// Template of the temporary folder's name; mkdtemp replaces the X.
inline constexpr char kTempDirTemplate[] = "kvXXXXXX";
// Where no per-user temporary folder or home folder is known.
inline constexpr char kFallbackTempDir[] = "/tmp";

// Environment: present (any value) = unpack beside the program.
inline constexpr char kUnitTestEnv[] = "__KV_BOOTSTRAP_INSTALLER_UNITTEST__";
// Environment: replaces the address of the agent archive.
inline constexpr char kAgentUrlEnv[] = "KV_INTERNAL_INSTALL_AGENT_URL";

// Owner-only mode of every folder the installer creates.
inline constexpr unsigned kPrivateFolderMode = 0700;

// Below the home folder: ".tabrel/app_installer_cache/T1999q/darx86/", with
// the trailing separator.
inline std::string cacheSubpath()
{
    return std::string(".tabrel") + kPathSeparator + "app_installer_cache" + kPathSeparator + kReleaseLabel +
           kPathSeparator + kPlatformTag + kPathSeparator;
}

} // namespace installer
