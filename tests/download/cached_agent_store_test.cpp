/*
 * Runs the cached agent store and the cache lock against a real folder tree, using the shell, zip
 * and the file system instead of fakes. Each test gets a scratch folder that serves as HOME, with
 * an old agent and an old validation string already in the cache, so a test can tell replaced
 * content from kept content. Messages reach the tests through a callback that appends them to a
 * shared list. Tests that check the list clear it first, because it outlives the single test.
 */
#include "cached_agent_store.h"

#include "cache_lock.h"
#include "../installer/scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kap::download {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// ASSERT_EQ returns from this helper only: a failing command marks the test as failed, but the
// caller carries on with its next statement.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::mutex reportMutex;
std::vector<std::string> reports;
void recordReport(const std::string& message, bool)
{
    std::lock_guard<std::mutex> lock(reportMutex);
    reports.push_back(message);
}

// A home of its own for every test (a fresh folder, so that runs of other
// builds at the same time cannot touch it), with the cache folder made and an
// old agent in place.
struct DownloadCachedAgentStore : ::testing::Test {
    installer_test::ScratchDir scratch;
    // Members are initialised in order of declaration, so scratch has to stand before root. The
    // three other paths stay empty until SetUp fills them.
    std::string root = scratch.path(), cache, agent, validation;
    CachedAgentStore store{recordReport};

    void SetUp() override
    {
        // Also called again by a test for each of its cases: start empty.
        sh("find '" + root + "' -mindepth 1 -delete && mkdir -p '" + root + "/home'");
        // HOME is set before the store is asked for its folder, so that the cache path lies inside
        // the scratch folder.
        setenv("HOME", (root + "/home").c_str(), 1);
        cache = store.cacheDir();
        agent = cache + "installagent";
        // The cache path already ends in a slash. The second one here is harmless, since the file
        // system treats a run of slashes as one.
        validation = cache + "/.validatestring";
        // Creating the agent folder with -p creates the cache folder above it too. Content written
        // by echo ends in a newline, unlike content from writeFile, which is why the tests expect
        // "old\n" for the script but no newline in the validation string.
        sh("mkdir -p '" + agent + "' && echo old > '" + agent + "/install' && echo old > '" + agent + "/old.txt'");
        writeFile(validation, "\"old\"");
    }
    // An archive holding the given files, each containing its own name.
    std::string archive(const std::string& name, const std::vector<std::string>& files)
    {
        const std::string folder = root + "/src-" + name;
        sh("mkdir -p '" + folder + "'");
        std::string list;
        for (const auto& file : files) {
            writeFile(folder + "/" + file, file);
            list += " '" + file + "'";
        }
        const std::string zip = root + "/" + name + ".zip";
        // Running zip from inside the folder stores bare names, so a file called install ends up
        // at the top level of the archive.
        sh("cd '" + folder + "' && zip -q '" + zip + "'" + list);
        return zip;
    }
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        // The listing is written next to the cache folder's tree, not into it, so it cannot show
        // up in its own output.
        const std::string listing = root + "/listing";
        // When its output is not a terminal, ls prints one name per line, which is what getline
        // below relies on. The prefix checked there ends in a dot: "installagent.oldXyz" counts as
        // a leftover, the agent folder "installagent" does not.
        std::system(("ls -A '" + cache + "' > '" + listing + "'").c_str());
        std::istringstream lines(readFile(listing));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("installagent.", 0) == 0) names.push_back(line);
        return names;
    }
};

TEST_F(DownloadCachedAgentStore, CompleteArchiveReplacesTheAgentThenTheValidationString)
{
    ASSERT_TRUE(store.installFetchedArchive(archive("good", {"install", "lib.sh"}), cache, "\"new\""));
    EXPECT_EQ(readFile(agent + "/install"), "install");
    EXPECT_TRUE(exists(agent + "/lib.sh"));
    // The old file is not in the new archive, so its absence shows that the folder was replaced
    // and not unpacked over.
    EXPECT_FALSE(exists(agent + "/old.txt"));
    EXPECT_EQ(readFile(validation), "\"new\"");
    EXPECT_EQ(store.installAgentDirOnDisk(), agent + "/");
    EXPECT_TRUE(store.isCacheValid(cache, "\"new\""));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadCachedAgentStore, FailedUnpackKeepsTheOldAgentAndValidationString)
{
    struct Case {
        const char* name;
        std::string archive;
        const char* message;
    };
    writeFile(root + "/page.zip", "<html>bad request</html>");
    const Case cases[] = {
        {"not an archive", root + "/page.zip", "Failed to unzip the install agent"},
        {"no install script", archive("noscript", {"readme.txt"}),
         "The install agent archive holds no \"install\" script"},
        {"missing file", root + "/absent.zip", ""},
    };
    // The cases share one set-up: a failed install must leave everything as it was, so each case
    // also starts from what the one before it left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        // unzip says why on its own lines; the store only through its callback.
        CaptureStderr();
        EXPECT_FALSE(store.installFetchedArchive(c.archive, cache, "\"new\""));
        GetCapturedStderr();
        const std::string message = c.message;
        // An empty message in the table stands for no report at all, not for a report with empty
        // text.
        EXPECT_EQ(reports, message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message});
        EXPECT_EQ(readFile(agent + "/install"), "old\n");
        EXPECT_EQ(readFile(validation), "\"old\"");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(DownloadCachedAgentStore, ArchiveWithoutATagInstallsButLeavesTheValidationFile)
{
    ASSERT_TRUE(store.installFetchedArchive(archive("good", {"install"}), cache, ""));
    EXPECT_EQ(readFile(agent + "/install"), "install");
    EXPECT_EQ(readFile(validation), "\"old\"");
}

TEST_F(DownloadCachedAgentStore, StaleAgentIsRemovedWhole)
{
    // Only the agent goes. The validation string stays behind, and the empty folder path checked
    // below is how the store says that no agent is there.
    store.removeStaleAgent(agent + "/");
    EXPECT_FALSE(exists(agent));
    EXPECT_EQ(store.installAgentDirOnDisk(), "");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(readFile(validation), "\"old\"");
}

TEST_F(DownloadCachedAgentStore, LeftoversOfAnInterruptedRunAreCleared)
{
    // One leftover has content and the other is empty, so the clearing has to work recursively.
    // The lock file shares the "install" beginning but must survive.
    sh("mkdir -p '" + cache + "installagent.newAbc123/sub' '" + cache + "installagent.oldXyz' && : > '" + cache +
       "installer.lock'");
    removeLeftoverAgentFolders(cache);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(exists(agent + "/install"));
    EXPECT_TRUE(exists(validation));
    EXPECT_TRUE(exists(cache + "installer.lock"));
}

TEST_F(DownloadCachedAgentStore, SecondLockIsBusyUntilTheFirstIsReleased)
{
    reports.clear();
    // Both locks live in one process, so the exclusion has to hold between objects and not merely
    // between processes.
    CacheLock first(cache, recordReport), second(cache, recordReport);
    EXPECT_EQ(first.tryTake(), CacheLock::Attempt::held);
    EXPECT_EQ(second.tryTake(), CacheLock::Attempt::busy);
    // Asking again after a busy answer must neither take the lock nor spoil the object for the
    // later successful try.
    EXPECT_EQ(second.tryTake(), CacheLock::Attempt::busy);
    first.release();
    EXPECT_EQ(second.tryTake(), CacheLock::Attempt::held);
    EXPECT_TRUE(second.held());
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(reports.empty());
}

TEST_F(DownloadCachedAgentStore, CacheFolderOrLockThatIsNotTheUsersOwnIsRefused)
{
    struct Case {
        const char* name;
        std::string setUp; // shell commands run in the cache folder's parent
        std::string message;
    };
    // The messages name the folder without its trailing slash. The paths can be built once, before
    // the loop, because every SetUp uses the same root.
    const std::string folder = cache.substr(0, cache.size() - 1);
    const std::string lockFile = cache + "installer.lock";
    const std::string elsewhere = root + "/elsewhere";
    const Case cases[] = {
        {"folder is a link", "mv darx86 '" + elsewhere + "' && ln -s '" + elsewhere + "' darx86",
         "Refused the install agent cache folder " + folder + ": it is a symbolic link"},
        {"lock is a link", "ln -s '" + elsewhere + "/taken.lock' darx86/installer.lock",
         "Refused the install agent cache lock " + lockFile + ": it is a symbolic link"},
        {"lock is a folder", "mkdir darx86/installer.lock",
         "Failed to open the install agent cache lock " + lockFile + ": Is a directory"},
        {"folder is another user's", ::geteuid() == 0 ? "chown 65534 darx86" : "",
         "Refused the install agent cache folder " + folder + ": it belongs to another user"},
        {"folder is missing", "rm -rf darx86",
         "Failed to open the install agent cache folder " + folder + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setUp.empty()) continue; // needs root to hand a folder to someone else
        // The previous case left a link, a folder or a foreign owner in place of the cache, so the
        // tree is built anew for each case.
        SetUp();
        sh("rm -rf '" + elsewhere + "' && mkdir -p '" + elsewhere + "' && cd '" + folder + "/..' && " + c.setUp);
        reports.clear();
        CacheLock lock(cache, recordReport);
        EXPECT_EQ(lock.tryTake(), CacheLock::Attempt::failed);
        EXPECT_EQ(reports, std::vector<std::string>{c.message});
        // In the linked lock case the link points to a file that does not exist. Opening it
        // through the link with creation allowed would make that file, so its absence shows that
        // the link was not followed.
        EXPECT_FALSE(exists(elsewhere + "/taken.lock"));
    }
}

} // namespace
} // namespace kap::download
