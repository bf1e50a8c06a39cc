#include "temp_dir.h"

#include "installer_constants.h"
#include "platform.h"

#include <cstdlib>
#include <vector>

TempDir::TempDir()
{
    const std::string base = platform::temporaryDirectory().value_or(installer::kFallbackTempDir);
    std::string pattern = base;
    if (pattern.empty() || pattern.back() != '/') pattern += installer::kPathSeparator;
    pattern += installer::kTempDirTemplate;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (const char* created = mkdtemp(buffer.data())) dir_ = created;
}

TempDir::~TempDir()
{
    if (!dir_.empty()) platform::removeTree(dir_);
}
