#include "platform.h"
#include "temp_dir.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using installer_test::ScopedEnv;
using installer_test::ScratchDir;

TEST(installerTempDir, IsAPrivateFolderInTmpdirThatGoesAwayWithItsOwner)
{
    struct Case {
        const char* name;
        std::string suffix; // appended to the scratch folder to give TMPDIR
    };
    const Case cases[] = {{"plain", ""}, {"trailing separator", "/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const ScopedEnv tmpdir("TMPDIR", scratch.path() + c.suffix);
        std::string dir;
        {
            const TempDir temp;
            dir = temp.getDir();
            ASSERT_EQ(dir.rfind(scratch.path() + "/kv", 0), 0u) << dir;
            EXPECT_EQ(dir.size(), scratch.path().size() + 9);
            struct stat st {};
            ASSERT_EQ(stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(fs::is_empty(dir));
            fs::create_directories(dir + "/a/b");
            installer_test::writeFile(dir + "/a/b/file", "x");
        }
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST(installerTempDir, FallsBackToTmpWhenTmpdirNamesNoFolder)
{
    ScratchDir scratch;
    installer_test::writeFile(scratch / "file", "");
    const std::optional<std::string> values[] = {std::nullopt, std::string(""), scratch / "missing", scratch / "file"};
    for (const auto& value : values) {
        SCOPED_TRACE(value.value_or("(unset)"));
        const ScopedEnv tmpdir("TMPDIR", value);
        const TempDir temp;
        EXPECT_EQ(temp.getDir().rfind("/tmp/kv", 0), 0u) << temp.getDir();
    }
}

TEST(installerRemoveTree, NeverFollowsALinkOutOfTheTree)
{
    ScratchDir scratch;
    const std::string outside = scratch / "outside";
    fs::create_directories(outside + "/folder");
    installer_test::writeFile(outside + "/file", "keep");
    installer_test::writeFile(outside + "/folder/inner", "keep");

    const std::string tree = scratch / "tree";
    fs::create_directories(tree + "/sub/deeper");
    installer_test::writeFile(tree + "/sub/deeper/f", "x");
    fs::create_symlink(outside + "/folder", tree + "/link-to-folder");
    fs::create_symlink(outside + "/file", tree + "/sub/link-to-file");
    fs::create_symlink(scratch / "nothing", tree + "/dangling");
    // A folder that denies its owner every access still goes.
    fs::create_directories(tree + "/locked/in");
    fs::permissions(tree + "/locked", fs::perms::none);

    EXPECT_TRUE(platform::removeTree(tree + "/"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(installer_test::readFile(outside + "/file"), "keep");
    EXPECT_EQ(installer_test::readFile(outside + "/folder/inner"), "keep");
}

TEST(installerRemoveTree, RemovesALinkItselfNotItsTarget)
{
    ScratchDir scratch;
    fs::create_directory(scratch / "target");
    installer_test::writeFile(scratch / "target/f", "keep");
    fs::create_symlink(scratch / "target", scratch / "link");
    EXPECT_TRUE(platform::removeTree(scratch / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "link")));
    EXPECT_EQ(installer_test::readFile(scratch / "target/f"), "keep");
}

TEST(installerFileChecks, TellEntriesFoldersAndRegularFilesApart)
{
    ScratchDir scratch;
    installer_test::writeFile(scratch / "file", "");
    fs::create_directory(scratch / "folder");
    fs::create_symlink(scratch / "nothing", scratch / "dangling");
    struct Case {
        const char* name;
        bool exists, folder, regular;
    };
    const Case cases[] = {
        {"file", true, false, true},
        {"folder", true, true, false},
        {"dangling", true, false, false},
        {"missing", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::fileExists(scratch / c.name), c.exists);
        EXPECT_EQ(platform::isDirectory(scratch / c.name), c.folder);
        EXPECT_EQ(platform::isRegularFile(scratch / c.name), c.regular);
    }
}

} // namespace
