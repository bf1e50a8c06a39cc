#include "agent_source.h"
#include "launch.h"
#include "unzip_agent.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using installer_test::Message;
using installer_test::ScratchDir;

TEST(installerAgentCommandLine, AppendsTheBundleAndEveryUserArgument)
{
    struct Case {
        const char* name;
        std::string resourceFolder;
        std::vector<const char*> argv;
        std::string line;
    };
    const Case cases[] = {
        {"only the program name", "/p/Res", {"prog"}, "sh /p/agent -installbundle /p/Res/bundle.zip"},
        {"resource folder with a blank", "/p/My Res", {"prog"}, "sh /p/agent -installbundle '/p/My Res/bundle.zip'"},
        {"user arguments",
         "/p/Res",
         {"prog", "--destination", "a b"},
         "sh /p/agent -installbundle /p/Res/bundle.zip '--destination' 'a b' "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto argv = c.argv;
        EXPECT_EQ(installAgentCommandLine("sh /p/agent", c.resourceFolder, static_cast<int>(argv.size()), argv.data()),
                  c.line);
    }
}

TEST(installerFireInstallAgent, IsTrueOnlyWhenARegularScriptEndsWithStatusZero)
{
    ScratchDir scratch;
    installer_test::writeFile(scratch / "ok", "exit 0\n");
    installer_test::writeFile(scratch / "three", "exit 3\n");
    fs::create_directory(scratch / "folder");
    struct Case {
        const char* agent;
        bool ok;
    };
    // The shell runs a folder as an empty script with status 0; that must
    // not count as an install.
    const Case cases[] = {{"ok", true}, {"three", false}, {"folder", false}, {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        const std::string agent = scratch / c.agent;
        const char* argv[] = {"prog"};
        const auto report = installer_test::freshRecorder();
        EXPECT_EQ(fireInstallAgentWithArgs(agent, "sh " + agent, scratch.path(), 1, argv, report), c.ok);
        EXPECT_TRUE(installer_test::recordedMessages().empty());
    }
}

TEST(installerUnzipInstallAgent, ReportsOnlyAToolFailure)
{
    ScratchDir scratch;
    installer_test::writeFile(scratch / "install", "exit 0\n");
    ASSERT_EQ(std::system(("cd '" + scratch.path() + "' && zip -q agent.zip install").c_str()), 0);
    installer_test::writeFile(scratch / "broken.zip", "not a zip archive");
    struct Case {
        const char* archive;
        bool ok;
        std::vector<Message> messages;
    };
    const Case cases[] = {
        {"agent.zip", true, {}},
        {"missing.zip", false, {}},
        {"broken.zip", false, {{"Failed to unzip the install agent", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        // The tool creates the destination folder (one level) when it is missing.
        const std::string destination = scratch / "out dir";
        fs::remove_all(destination);
        const auto report = installer_test::freshRecorder();
        EXPECT_EQ(unzipInstallAgent(scratch / c.archive, destination, "unzip", report), c.ok);
        EXPECT_EQ(installer_test::recordedMessages(), c.messages);
        EXPECT_EQ(fs::exists(destination + "/install"), c.ok);
    }
}

TEST(installerUnzipInstallAgent, GivesTheToolNoTerminalToAskOn)
{
    // Succeeds only when its standard input is the null device.
    ScratchDir scratch;
    const std::string tool = scratch / "tool";
    installer_test::writeFile(tool, "#!/bin/sh\n[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]\n");
    fs::permissions(tool, fs::perms::owner_all);
    installer_test::writeFile(scratch / "agent.zip", "");
    const auto report = installer_test::freshRecorder();
    EXPECT_TRUE(unzipInstallAgent(scratch / "agent.zip", scratch / "out", tool, report));
}

TEST(installerShippedArchive, OnlyInstallAgentUnderscoreDotZipQualifies)
{
    struct Case {
        const char* entry;
        bool qualifies;
    };
    const Case cases[] = {
        {"InstallAgent_1.zip", true},  {"InstallAgent_.zip", true},    {"InstallAgent_b.zip.old", false},
        {"installagent_1.zip", false}, {"InstallAgent_1.ZIP", false},  {"InstallAgent.zip", false},
        {"InstallAgent_1zip", false},  {"XInstallAgent_1.zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        ScratchDir scratch;
        installer_test::writeFile(scratch / c.entry, "");
        // The default location names nothing that exists: its folder is searched.
        EXPECT_EQ(findShippedInstallAgentArchive(scratch / "InstallAgent.zip"), c.qualifies ? scratch / c.entry : "");
    }
    EXPECT_EQ(findShippedInstallAgentArchive(""), "");
}

} // namespace
