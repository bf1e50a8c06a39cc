#include "agent_source.h"

#include "fake_download.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using installer_test::Message;
using installer_test::ScopedEnv;
using installer_test::ScratchDir;

void zipScript(const std::string& archive, const std::string& script)
{
    ScratchDir work;
    installer_test::writeFile(work / "install", script);
    const std::string command = "cd '" + work.path() + "' && zip -q '" + archive + "' install";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(installerAgentFromDownload, PicksTheCachedAgentOrUnpacksTheFetchedArchive)
{
    struct Case {
        const char* name;
        bool downloaded;
        bool cached;  // the cache holds an agent script before the run
        bool archive; // the download left an archive at its destination
        bool agentFound;
        std::string script; // the agent's content afterwards
        std::vector<Message> messages;
    };
    const Case cases[] = {
        {"download fails", false, true, true, false, "cached\n", {}},
        {"cached agent is kept", true, true, true, true, "cached\n", {}},
        {"fetched archive is unpacked", true, false, true, true, "fetched\n", {}},
        {"nothing to unpack", true, false, false, false, "", {{"Failed to initialize the install agent.", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string home = scratch / "it's home";
        const ScopedEnv homeEnv("HOME", home);
        const std::string agentFolder = home + "/.tabrel/app_installer_cache/T1999q/darx86/installagent";
        const std::string payload = scratch / "pay load";
        fs::create_directories(payload);
        if (c.cached) {
            fs::create_directories(agentFolder);
            installer_test::writeFile(agentFolder + "/install", "cached\n");
        }
        if (c.archive) zipScript(payload + "/InstallAgent.zip", "fetched\n");

        auto& fake = installer_test::fakeDownload();
        fake = {};
        fake.result = c.downloaded;
        const auto report = installer_test::freshRecorder();
        const std::string agent = sourceInstallAgentFromDownload(payload, "https://example.com/a.zip", report);

        EXPECT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.archiveDestination, payload + "/InstallAgent.zip");
        EXPECT_EQ(fake.address, "https://example.com/a.zip");
        EXPECT_EQ(installer_test::recordedMessages(), c.messages);
        EXPECT_EQ(agent, c.agentFound ? agentFolder + "/install" : "");
        EXPECT_EQ(installer_test::readFile(agentFolder + "/install"), c.script);
        struct stat st {};
        ASSERT_EQ(stat(agentFolder.c_str(), &st), 0); // created before the download, owner only
        if (!c.cached) {
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

} // namespace
