#include "agent_cache.h"
#include "installer_constants.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using installer_test::Message;
using installer_test::ScopedEnv;
using installer_test::ScratchDir;

const std::string kSubpath = ".tabrel/app_installer_cache/T1999q/darx86/";

TEST(installerCacheDir, HangsBelowHomeWithExactlyOneSeparator)
{
    EXPECT_EQ(installer::cacheSubpath(), kSubpath);
    struct Case {
        std::optional<std::string> home;
        std::string folder;
    };
    const Case cases[] = {
        {std::nullopt, "/tmp/" + kSubpath},
        {std::string(""), "/tmp/" + kSubpath},
        {std::string("/"), "/" + kSubpath},
        {std::string("/home/u"), "/home/u/" + kSubpath},
        {std::string("/home/u/"), "/home/u/" + kSubpath},
        {std::string("/home/a b's"), "/home/a b's/" + kSubpath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(getInstallAgentCacheDir(), c.folder);
    }
}

TEST(installerAgentExecutable, IsTheInstallScriptInTheFolder)
{
    EXPECT_EQ(getInstallAgentExecutable(""), "install");
    EXPECT_EQ(getInstallAgentExecutable("/c/installagent"), "/c/installagent/install");
    EXPECT_EQ(getInstallAgentExecutable("/c/installagent/"), "/c/installagent/install");
}

TEST(installerAgentDirOnDisk, IsTheCachedAgentFolderOnlyWhenItsScriptExists)
{
    ScratchDir scratch;
    const ScopedEnv home("HOME", scratch.path());
    const std::string folder = scratch / (kSubpath + "installagent/");
    EXPECT_EQ(installAgentDirOnDisk(), "");
    fs::create_directories(folder);
    EXPECT_EQ(installAgentDirOnDisk(), "");
    installer_test::writeFile(folder + "install", "exit 0\n");
    EXPECT_EQ(installAgentDirOnDisk(), folder);
}

TEST(installerReadEndpointUrlFile, ReturnsTheFirstLineUntrimmed)
{
    struct Case {
        const char* name;
        std::string content;
        std::string address;
    };
    const Case cases[] = {
        {"one line", "https://example.com/a.zip\n", "https://example.com/a.zip"},
        {"no line feed", "https://example.com/a.zip", "https://example.com/a.zip"},
        {"carriage return kept", "https://example.com/a.zip\r\n", "https://example.com/a.zip\r"},
        {"blanks kept", "  https://example.com/a.zip \n", "  https://example.com/a.zip "},
        {"further lines ignored", "https://a/\nhttps://b/\n", "https://a/"},
        {"empty file", "", ""},
        {"empty first line", "\nhttps://b/\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        installer_test::writeFile(scratch / "installAgentURL.txt", c.content);
        const auto report = installer_test::freshRecorder();
        EXPECT_EQ(readEndpointUrlFile(scratch / "installAgentURL.txt", report), c.address);
        EXPECT_TRUE(installer_test::recordedMessages().empty());
    }
}

TEST(installerReadEndpointUrlFile, ReportsAFileThatExistsButCannotBeRead)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        bool reported;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, false},
        {"folder", [](const std::string& path) { fs::create_directory(path); }, true},
        {"dangling link", [](const std::string& path) { fs::create_symlink(path + ".nowhere", path); }, true},
        {"link loop", [](const std::string& path) { fs::create_symlink(path, path); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        c.make(scratch / "installAgentURL.txt");
        const auto report = installer_test::freshRecorder();
        EXPECT_EQ(readEndpointUrlFile(scratch / "installAgentURL.txt", report), "");
        const std::vector<Message> expected =
            c.reported ? std::vector<Message>{{"Failed to open install agent URL file", true}} : std::vector<Message>{};
        EXPECT_EQ(installer_test::recordedMessages(), expected);
    }
}

TEST(installerValidationString, MatchesTheStoredFirstLineByteForByte)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored; // none: no validation file
        std::string tag;
        bool valid;
    };
    const Case cases[] = {
        {"same", std::string("\"abc-123\""), "\"abc-123\"", true},
        {"stored with a line feed", std::string("\"abc\"\nold\n"), "\"abc\"", true},
        {"different", std::string("\"abc\""), "\"abd\"", false},
        {"prefix only", std::string("\"abc\""), "\"ab", false},
        {"carriage return differs", std::string("\"abc\"\r\n"), "\"abc\"", false},
        {"empty tag never valid", std::string(""), "", false},
        {"empty tag against a stored one", std::string("x"), "", false},
        {"no validation file", std::nullopt, "\"abc\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string cacheFolder = scratch.path() + "/";
        if (c.stored) installer_test::writeFile(cacheFolder + ".validatestring", *c.stored);
        EXPECT_EQ(isCacheValid(cacheFolder, c.tag), c.valid);
    }
}

TEST(installerValidationString, IsWrittenExactlyAndNeverEmpty)
{
    ScratchDir scratch;
    const std::string cacheFolder = scratch.path() + "/";
    const std::string file = cacheFolder + ".validatestring";
    writeValidationString(cacheFolder, "");
    EXPECT_FALSE(fs::exists(file));

    writeValidationString(cacheFolder, "\"first\"");
    writeValidationString(cacheFolder, "W/\"2\"");
    EXPECT_EQ(installer_test::readFile(file), "W/\"2\"");
    EXPECT_TRUE(isCacheValid(cacheFolder, "W/\"2\""));

    writeValidationString(cacheFolder, "");
    EXPECT_EQ(installer_test::readFile(file), "W/\"2\""); // an empty tag leaves the old one

    writeValidationString(scratch / "missing/", "x"); // silent
    EXPECT_FALSE(fs::exists(scratch / "missing"));
}

} // namespace
