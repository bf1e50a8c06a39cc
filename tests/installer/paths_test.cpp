#include "paths.h"
#include "platform.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

namespace {

using installer_test::ScratchDir;

TEST(installerDirectoryOfPath, CutsAtTheLastSlashOrBackslash)
{
    struct Case {
        const char* path;
        const char* folder;
    };
    const Case cases[] = {
        {"/opt/app/bootstrap_installer", "/opt/app"},
        {"/bootstrap_installer", ""},                   // a program in the root folder
        {"bootstrap_installer", "bootstrap_installer"}, // no separator: its own folder
        {"C:\\pkg\\setup", "C:\\pkg"},
        {"/pkg/a\\b", "/pkg/a"},
        {"/pkg/dir/", "/pkg/dir"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(directoryOfPath(c.path), c.folder);
    }
}

TEST(installerBundleForExecutable, RecognisesOnlyTheBundleLayout)
{
    struct Case {
        const char* path;
        const char* bundle; // nullptr: not a bundle
    };
    const Case cases[] = {
        {"/x/Pkg.app/Contents/MacOS/bootstrap_installer", "/x/Pkg.app"},
        {"/x/My Pkg's.app/Contents/MacOS/prog", "/x/My Pkg's.app"},
        {"Pkg.app/Contents/MacOS/prog", "Pkg.app"},
        {"/x/.app/Contents/MacOS/prog", nullptr},
        {"/x/Pkg.App/Contents/MacOS/prog", nullptr},
        {"/x/Pkg.app/Contents/bin/prog", nullptr},
        {"/x/Pkg.app/Other/MacOS/prog", nullptr},
        {"/x/Pkg.app/Contents/MacOS/", nullptr},
        {"/x/Pkg.app/Contents/MacOS", nullptr},
        {"/usr/bin/prog", nullptr},
        {"prog", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto bundle = platform::bundleForExecutable(c.path);
        if (c.bundle == nullptr) {
            EXPECT_FALSE(bundle.has_value());
        } else {
            ASSERT_TRUE(bundle.has_value());
            EXPECT_EQ(bundle->bundlePath, c.bundle);
        }
    }
}

TEST(installerBundleForExecutable, HasAResourceFolderOnlyWhenItExists)
{
    ScratchDir scratch;
    const std::string app = scratch / "Pkg.app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    const std::string program = app + "/Contents/MacOS/prog";
    EXPECT_FALSE(platform::bundleForExecutable(program)->resourcePath.has_value());

    installer_test::writeFile(app + "/Contents/Resources", "a file, not a folder");
    EXPECT_FALSE(platform::bundleForExecutable(program)->resourcePath.has_value());

    std::filesystem::remove(app + "/Contents/Resources");
    std::filesystem::create_directory(app + "/Contents/Resources");
    EXPECT_EQ(platform::bundleForExecutable(program)->resourcePath, app + "/Contents/Resources");
}

TEST(installerRunningProgram, WithoutABundleUsesTheProgramFileAndHasNoDefaultAgent)
{
    // The test program itself does not run from a bundle.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(getPathToExecutable(), self);
    EXPECT_EQ(getDirectoryOfExecutable(), std::filesystem::path(self).parent_path().string());
    EXPECT_EQ(getBundleLocation(), getDirectoryOfExecutable());
    EXPECT_EQ(getDefaultInstallAgentLocation(), "");
}

bool isFolderWithMode(const std::string& path, mode_t mode)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == mode;
}

TEST(installerMkpath, CreatesEachRealComponentOnceWithTheMode)
{
    ScratchDir scratch;
    const mode_t oldMask = umask(0);
    EXPECT_EQ(mkpath(scratch.path() + "//a///b/c/", 0700), 0);
    EXPECT_EQ(mkpath(scratch / "a/b/c", 0700), 0); // already there
    umask(oldMask);
    EXPECT_TRUE(isFolderWithMode(scratch / "a", 0700));
    EXPECT_TRUE(isFolderWithMode(scratch / "a/b", 0700));
    EXPECT_TRUE(isFolderWithMode(scratch / "a/b/c", 0700));
}

TEST(installerMkpath, StopsWithEnotdirAtAnExistingFileKeepingTheFoldersBeforeIt)
{
    struct Case {
        const char* path;    // below a scratch folder that holds the file "f"
        const char* created; // a folder that must exist afterwards, or nullptr
    };
    const Case cases[] = {
        {"f", nullptr},
        {"f/x/y", nullptr},
        {"new/../f/x", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ScratchDir scratch;
        installer_test::writeFile(scratch / "f", "");
        errno = 0;
        EXPECT_EQ(mkpath(scratch / c.path, 0700), -1);
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_FALSE(std::filesystem::exists(scratch / "f/x"));
        if (c.created != nullptr) {
            EXPECT_TRUE(std::filesystem::is_directory(scratch / c.created));
        }
    }
}

} // namespace
