// Keeps two installers of one user from changing the agent cache under each
// other, or under an agent that one of them runs from it.
#pragma once

#include "report.h"

#include <string>

namespace kap::download {

class CacheLock {
public:
    enum class Attempt { held, busy, failed };

    // Takes nothing yet: see tryTake.
    CacheLock(std::string cacheFolder, ReportMessageFunc report);
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    // One attempt, without waiting, at the exclusive lock on
    // cacheFolder/installer.lock. A cache folder or lock file that is a
    // symbolic link, is not what its name says, or belongs to another user is
    // refused: failed, with the cause reported.
    Attempt tryTake();
    // Gives the lock up at once, for whoever waits for it.
    void release();
    bool held() const { return locked_; }

private:
    bool openLockFile();

    std::string folder_;
    ReportMessageFunc report_;
    int fd_ = -1;
    bool locked_ = false;
};

} // namespace kap::download
