// The download window's changes to the per-user agent cache, made so that a
// run killed at any moment leaves either the previous agent with its own
// validation string, or no agent, or the new agent with the new one.
//
// A fetched archive is unpacked into a staging folder beside the agent
// folder; only a complete agent (unzip succeeded, "install" present) is moved
// into place, and only then is the validation string written. Folders being
// put aside or filled carry the prefix "installagent." so that a later run
// can clear what a killed one left.
#pragma once

#include "download_cache.h"
#include "report.h"

#include <string>

namespace kap::download {

class CachedAgentStore final : public DownloadCache {
public:
    // report hears why an archive could not be installed.
    explicit CachedAgentStore(ReportMessageFunc report) : report_(report) {}

    std::string cacheDir() override;
    std::string installAgentDirOnDisk() override;
    bool isCacheValid(const std::string& cacheFolder, const std::string& validationString) override;
    void removeStaleAgent(const std::string& agentFolder) override;
    bool installFetchedArchive(const std::string& archive, const std::string& cacheFolder,
                               const std::string& validationString) override;

private:
    ReportMessageFunc report_;
};

// Removes the staging and put-aside folders that an interrupted run left in
// cacheFolder. Only safe while holding the cache lock.
void removeLeftoverAgentFolders(const std::string& cacheFolder);

} // namespace kap::download
