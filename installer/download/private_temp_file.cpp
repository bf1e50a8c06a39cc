#include "private_temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kap::download {

PrivateTempFile::PrivateTempFile(const std::string& folder, const std::string& stem)
{
    std::string pattern = folder;
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += stem + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC); // mkstemp files are 0600
    if (fd_ >= 0) path_ = name.data();
}

PrivateTempFile::~PrivateTempFile()
{
    close();
    remove();
}

bool PrivateTempFile::write(const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd_, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool PrivateTempFile::close()
{
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
}

void PrivateTempFile::remove()
{
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

} // namespace kap::download
