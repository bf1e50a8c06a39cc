// The install agent's address file and the per-user cache of the agent:
//
//   <home>/.tabrel/app_installer_cache/T1999q/darx86/   the cache folder CF
//       installagent/install                           the unpacked agent
//       .validatestring                                the "ETag" it came with
//
// Home is $HOME, or "/tmp" when that is unset or empty. These are plain
// functions over the file system; none of them takes a lock.
#pragma once

#include "report.h"

#include <string>

// The first line of the address file at path: every byte up to the first line
// feed (dropped), nothing trimmed. Empty without a message when nothing exists
// at path; empty after "Failed to open install agent URL file" when it
// cannot be opened or read.
// Callers rely on this spelling; do not rename it.
std::string readEndpointUrlFile(const std::string& path, ReportMessageFunc report);

// The cache folder CF for the current $HOME; ends in "/" and is never empty.
// Callers rely on this spelling; do not rename it.
std::string getInstallAgentCacheDir();
// The cache folder for a given home ("" stands for an unset HOME).
std::string installAgentCacheDirForHome(const std::string& home);

// The agent folder in cacheFolder: cacheFolder + "installagent".
std::string installAgentFolderIn(const std::string& cacheFolder);

// The validation file of cacheFolder: cacheFolder + "/.validatestring".
std::string validationFilePath(const std::string& cacheFolder);

// The script "install" in folder ("install" alone for an empty folder).
// Callers rely on this spelling; do not rename it.
std::string getInstallAgentExecutable(const std::string& folder);

// CF + "installagent/" when the cached script exists there, else empty.
// Callers rely on this spelling; do not rename it.
std::string installAgentDirOnDisk();

// Whether the first line of cacheFolder + "/.validatestring" equals
// validationString byte for byte. An empty validation string is never valid.
// Callers rely on this spelling; do not rename it.
bool isCacheValid(const std::string& cacheFolder, const std::string& validationString);

// Writes validationString, with nothing after it, to
// cacheFolder + "/.validatestring". Does nothing when either is empty;
// failures are silent (the cache is then simply not valid next time).
// Callers rely on this spelling; do not rename it.
void writeValidationString(const std::string& cacheFolder, const std::string& validationString);

// Reads the first line of the file at path (line feed dropped) into line;
// false when the file cannot be opened or read.
bool readFirstLine(const std::string& path, std::string& line);
