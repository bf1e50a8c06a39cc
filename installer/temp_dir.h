// A private temporary folder that lives as long as its owner.
#pragma once

#include <string>

// Creates "<per-user temporary folder>/kvXXXXXX" (owner-only, by mkdtemp) on
// construction, "/tmp" standing in when the platform names no per-user
// folder, and removes it with everything below it on destruction. Creation
// never fails loudly: the folder path is then empty. A failure to remove is
// ignored.
// Callers rely on this spelling; do not rename it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The absolute folder path, or empty when none could be created.
    // Callers rely on this spelling; do not rename it.
    std::string getDir() const { return dir_; }

private:
    std::string dir_;
};
