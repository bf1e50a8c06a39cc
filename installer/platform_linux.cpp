#include "platform.h"

#include "unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The last path component of path, and path without it (and without the
// separator in between).
struct SplitPath {
    std::string parent;
    std::string name;
};

SplitPath splitLast(const std::string& path)
{
    const auto cut = path.rfind('/');
    if (cut == std::string::npos) return {"", path};
    return {path.substr(0, cut), path.substr(cut + 1)};
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Closes a directory stream on every way out.
struct DirStream {
    DIR* dir;
    explicit DirStream(DIR* d) : dir(d) {}
    ~DirStream()
    {
        if (dir != nullptr) closedir(dir);
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
};

bool removeEntryAt(int parentFd, const std::string& name);

// Appends the names in the folder (without "." and "..") to `names`; false
// when the listing stopped on an error.
bool readEntryNames(DIR* dir, std::vector<std::string>& names)
{
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return errno == 0;
}

// Removes every entry of the open folder dirFd (which the stream then owns).
bool removeContents(int dirFd)
{
    DirStream stream(fdopendir(dirFd));
    if (stream.dir == nullptr) {
        close(dirFd);
        return false;
    }
    // Names are gathered before anything is removed, because removing entries
    // while the stream reads them may skip some.
    std::vector<std::string> names;
    bool ok = readEntryNames(stream.dir, names);
    for (const auto& name : names) ok = removeEntryAt(dirfd(stream.dir), name) && ok;
    return ok;
}

bool removeEntryAt(int parentFd, const std::string& name)
{
    struct stat st {};
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT;
    // A folder the agent left without owner access would keep its contents.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(parentFd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool emptied = removeContents(fd);
    return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
}

} // namespace

std::optional<Bundle> bundleForExecutable(const std::string& executablePath)
{
    const SplitPath program = splitLast(executablePath);
    const SplitPath macos = splitLast(program.parent);
    const SplitPath contents = splitLast(macos.parent);
    const SplitPath app = splitLast(contents.parent);
    if (program.name.empty() || macos.name != "MacOS" || contents.name != "Contents" || app.name.size() <= 4 ||
        !endsWith(app.name, ".app"))
        return std::nullopt;
    Bundle bundle;
    bundle.bundlePath = contents.parent;
    const std::string resources = macos.parent + "/Resources";
    if (isDirectory(resources)) bundle.resourcePath = resources;
    return bundle;
}

std::optional<Bundle> mainBundle()
{
    const auto exe = executableLinkTarget();
    if (!exe) return std::nullopt;
    return bundleForExecutable(*exe);
}

std::optional<std::string> executableLinkTarget()
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> temporaryDirectory()
{
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0' || !isDirectory(tmpdir)) return std::nullopt;
    return std::string(tmpdir);
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::vector<std::string>> listFolder(const std::string& path)
{
    DirStream stream(opendir(path.c_str()));
    if (stream.dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    if (!readEntryNames(stream.dir, names)) return std::nullopt;
    return names;
}

bool removeTree(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.empty() || trimmed == "/") return false;
    const SplitPath split = splitLast(trimmed);
    // "/name" splits into an empty parent, which is the root folder.
    const std::string parent = split.parent.empty() ? (trimmed[0] == '/' ? "/" : ".") : split.parent;
    if (split.name.empty() || split.name == "." || split.name == "..") return false;
    const UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) return false;
    return removeEntryAt(parentFd.get(), split.name);
}

} // namespace platform
