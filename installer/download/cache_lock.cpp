#include "cache_lock.h"

#include "unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kap::download {
namespace {

// Why an entry the installer is about to trust is not its own plain one, or
// empty when it is.
std::string refusal(const struct stat& info, bool folder)
{
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return folder ? "it is not a folder" : "it is not a plain file";
    if (info.st_uid != ::geteuid()) return "it belongs to another user";
    return "";
}

} // namespace

CacheLock::CacheLock(std::string cacheFolder, ReportMessageFunc report)
    : folder_(std::move(cacheFolder)), report_(report)
{
}

CacheLock::~CacheLock() { release(); }

bool CacheLock::openLockFile()
{
    // A linked cache folder would take the clearing of leftovers, and the
    // lock file itself, into the folder it names.
    std::string folder = folder_;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        report_("Failed to open the install agent cache folder " + folder + ": " + std::strerror(errno), true);
        return false;
    }
    if (const std::string why = refusal(info, true); !why.empty()) {
        report_("Refused the install agent cache folder " + folder + ": " + why, true);
        return false;
    }
    const std::string path = folder_ + "installer.lock";
    // Close-on-exec: the agent and the tools started meanwhile must not
    // inherit the lock and keep it past this process.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            report_("Refused the install agent cache lock " + path + ": it is a symbolic link", true);
        else
            report_("Failed to open the install agent cache lock " + path + ": " + std::strerror(errno), true);
        return false;
    }
    std::string why = ::fstat(fd.get(), &info) == 0 ? refusal(info, false) : std::strerror(errno);
    if (!why.empty()) {
        report_("Refused the install agent cache lock " + path + ": " + why, true);
        return false;
    }
    fd_ = fd.release();
    return true;
}

CacheLock::Attempt CacheLock::tryTake()
{
    if (locked_) return Attempt::held;
    if (fd_ < 0 && !openLockFile()) return Attempt::failed;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return Attempt::held;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) return Attempt::busy;
    report_("Failed to lock the install agent cache " + folder_ + "installer.lock: " + std::strerror(errno), true);
    return Attempt::failed;
}

void CacheLock::release()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

} // namespace kap::download
