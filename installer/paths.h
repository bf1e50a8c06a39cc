// Locations the installer derives from where it was started, and creating a
// chain of folders.
#pragma once

#include <cstdint>
#include <string>

// The application bundle's folder when the program runs from one, else the
// program file's path; empty when neither can be found.
// Callers rely on this spelling; do not rename it.
std::string getPathToExecutable();

// The folder that holds getPathToExecutable(): see directoryOfPath.
// Callers rely on this spelling; do not rename it.
std::string getDirectoryOfExecutable();

// The text of path before its last "/" or backslash (either counts as a
// separator); path whole when it holds neither; empty for empty path.
std::string directoryOfPath(const std::string& path);

// The resource folder: the bundle's resource folder, else the bundle folder;
// without a bundle, the program's folder.
// Callers rely on this spelling; do not rename it.
std::string getBundleLocation();

// Where a pre-placed agent ("InstallerForMac", when any entry of that name
// exists) or a shipped "InstallAgent.zip" is expected in the bundle's
// resource folder; empty without a bundle or resource folder.
// Callers rely on this spelling; do not rename it.
std::string getDefaultInstallAgentLocation();

// Creates every missing folder along path with mode. Returns 0, or -1 with
// errno ENOTDIR when an existing component is not a folder (the folders
// before it stay created). A folder that cannot be created is not reported
// here: whatever needs it fails later.
// Callers rely on this spelling; do not rename it.
int mkpath(const std::string& path, std::uint16_t mode);
