/*
 * Drives the download controller through its whole life without a network, a window or a cache on
 * disk. The fixture builds a Download from recording fakes, and start() runs it up to the point
 * where the transfer is under way, the lock is awaited or the start has failed. The tests then
 * play the transfer themselves by calling the delegate methods in the order a real one would:
 * data, finish, completion. What the controller did is read back from the fakes: window fields
 * hold the latest value, while the call lists hold the order.
 */
#include "download_controller.h"

#include "recording_front_end.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kap::download {
namespace {

using testing::RecordingCache;
using testing::RecordingFrontEnd;
using testing::RecordingTransfer;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The defaults describe a plain answer with a tag and a length of 1000 bytes. Passing std::nullopt
// means that the server sent no tag, and -1 that it gave no length.
TransferResponse response(long status, std::optional<std::string> etag = std::string("\"e1\""),
                          std::int64_t length = 1000)
{
    return TransferResponse{status, std::move(etag), length};
}

struct DownloadController : ::testing::Test {
    RecordingFrontEnd window;
    RecordingCache cache;
    std::vector<std::string> transferCalls;
    std::vector<std::string> urls;
    // Declared after the window, the cache and the call list that it or its transfer refers to, so
    // it is destroyed before them.
    std::unique_ptr<Download> download;
    // What the cache lock answers, attempt by attempt (then the last again).
    std::vector<CacheLock::Attempt> lockAnswers{CacheLock::Attempt::held};
    int lockAttempts = 0, unlocks = 0;

    void start(std::string resourceFolder = "/no/such/resources")
    {
        auto lock = [this] {
            // The index stops at the last answer: with busy, busy, held the attempts 0, 1 and 2
            // take one each, and attempt 3 gets held again. The list must not be empty, as size()
            // - 1 would then wrap around.
            const auto answer = lockAnswers[std::min<std::size_t>(lockAttempts, lockAnswers.size() - 1)];
            ++lockAttempts;
            return answer;
        };
        download = std::make_unique<Download>(
            Download::Setup{"https://example.invalid/agent.zip", "/payload/InstallAgent.zip", resourceFolder, lock,
                            [this] { ++unlocks; }},
            window, cache, [this](const std::string& url, TransferDelegate&) -> std::unique_ptr<Transfer> {
                // The delegate handed to the factory is ignored, since the tests call the Download
                // directly in the role of the transfer.
                urls.push_back(url);
                return std::make_unique<RecordingTransfer>(transferCalls);
            });
        // The fake's run() delivers the launch callback and returns at once, so everything the
        // controller does at launch has happened when start() returns.
        window.run(*download);
    }
    bool cancelled() const
    {
        return std::find(transferCalls.begin(), transferCalls.end(), "cancel") != transferCalls.end();
    }
};

TEST_F(DownloadController, StartsTheTransferWithoutAPictureWhenThereIsNone)
{
    start();
    EXPECT_EQ(urls, std::vector<std::string>{"https://example.invalid/agent.zip"});
    EXPECT_EQ(transferCalls, std::vector<std::string>{"resume"});
    // The fake records a status text only if it differs from the one shown, so an empty list also
    // means that the initial "Downloading" was left alone.
    EXPECT_TRUE(window.calls.empty());
    EXPECT_EQ(download->state(), Download::State::downloading);
    EXPECT_EQ(download->installAgentLocation(), "/payload/InstallAgent.zip");
    EXPECT_FALSE(download->validationString().has_value());
}

TEST_F(DownloadController, ShowsTheSplashPictureOfTheResourceFolder)
{
    const std::string folder = ::testing::TempDir() + "splash-resources";
    // An empty file is enough, because the fake only notes the path and does not load a picture.
    std::system(("mkdir -p '" + folder + "' && : > '" + folder + "/splash.png'").c_str());
    start(folder);
    ASSERT_FALSE(window.calls.empty());
    EXPECT_EQ(window.calls.front(), "picture " + folder + "/splash.png");
    EXPECT_EQ(transferCalls, std::vector<std::string>{"resume"});
}

// Which statuses fail with the first data: strictly above 400.
TEST_F(DownloadController, FirstDataStatusAbove400FailsAndAbandonsTheTransfer)
{
    struct Case {
        long status;
        bool fails;
    };
    // 400 and 401 are the two sides of the limit. A 400 goes on as a normal download and can still
    // fail later, when its body turns out not to be an archive.
    for (const Case c : {Case{200, false}, Case{304, false}, Case{399, false}, Case{400, false}, Case{401, true},
                         Case{404, true}, Case{500, true}}) {
        SCOPED_TRACE(c.status);
        // The old Download goes first. Replacing the window then also drops its delegate pointer,
        // which would otherwise point to the destroyed object.
        download.reset();
        window = RecordingFrontEnd();
        transferCalls.clear();
        start();
        CaptureStderr();
        download->didWriteData(response(c.status), 100, 100, 1000);
        const std::string log = GetCapturedStderr();
        if (c.fails) {
            EXPECT_EQ(log, "Download failed with http error code- " + std::to_string(c.status) + "\n");
            EXPECT_EQ(window.status, "Download failed with error code " + std::to_string(c.status));
            EXPECT_EQ(window.colour, TextColour::red);
            EXPECT_EQ(window.button, "Close");
            EXPECT_TRUE(window.buttonEnabled);
            // A failed download shows a full bar, although only 100 of 1000 bytes had arrived.
            EXPECT_EQ(window.value, window.maximum);
            EXPECT_TRUE(cancelled());
            EXPECT_EQ(download->state(), Download::State::failed);
            EXPECT_FALSE(download->validationString().has_value());
            // The cancellation that follows shows nothing more.
            download->didCompleteWithError(TransferError{"cancelled", "u", true});
            // Had the cancellation been shown as an error of its own, another entry would follow
            // this one.
            EXPECT_EQ(window.calls.back(), "await close");
        } else {
            EXPECT_EQ(log, "");
            EXPECT_EQ(window.status, "Downloading");
            EXPECT_EQ(window.value, 100);
            EXPECT_FALSE(cancelled());
            EXPECT_EQ(download->state(), Download::State::downloading);
        }
    }
}

TEST_F(DownloadController, ValidCacheIsHandedOverAndTheTransferAbandoned)
{
    cache.agentDir = "/cache/installagent/";
    // This equals the default tag of response(), which is what makes the cached agent valid for
    // this download.
    cache.storedTag = "\"e1\"";
    start();
    download->didWriteData(response(200), 100, 100, 1000);
    EXPECT_TRUE(cancelled());
    EXPECT_EQ(download->state(), Download::State::closed);
    // Comparing the whole list also proves that there was a single stop and that the window closed
    // before it.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"close", "stop 1"}));
    EXPECT_EQ(window.result, 1);
    // A valid agent is neither removed nor installed again.
    EXPECT_TRUE(cache.calls.empty());
    EXPECT_EQ(download->installAgentLocation(), "/cache/installagent/");
    // Blocks still in flight change nothing.
    download->didWriteData(response(200), 100, 200, 1000);
    download->didCompleteWithError(TransferError{"cancelled", "u", true});
    EXPECT_EQ(window.calls.size(), 2u);
}

TEST_F(DownloadController, StaleCacheIsRemovedWithTheFirstDataOnly)
{
    cache.agentDir = "/cache/installagent/";
    cache.storedTag = "\"old\"";
    start();
    download->didWriteData(response(200), 100, 100, 1000);
    EXPECT_EQ(cache.calls, std::vector<std::string>{"remove /cache/installagent/"});
    // The fake forgot its folder when it was removed. Putting it back gives a second check
    // something stale to find, so the count below would rise to 2 if later data were checked too.
    cache.agentDir = "/cache/installagent/";
    download->didWriteData(response(200), 300, 400, 1000);
    EXPECT_EQ(cache.calls.size(), 1u);
    EXPECT_EQ(window.maximum, 1000);
    EXPECT_FALSE(window.indeterminate);
    EXPECT_EQ(window.value, 400);
    // 100 and then 300 bytes make 400, and 400 of 1000 is 40%. Sizes use decimal units, so 1000
    // bytes read as 1.0 kB.
    EXPECT_EQ(window.progressText, "400 bytes of 1.0 kB (40%)");
    EXPECT_EQ(download->fileLength(), 1000);
    EXPECT_EQ(*download->validationString(), "\"e1\"");
}

TEST_F(DownloadController, UnknownLengthMakesTheBarIndeterminate)
{
    start();
    download->didWriteData(response(200, std::nullopt, -1), 10, 10, -1);
    EXPECT_TRUE(window.indeterminate);
    // 100 is the value the fake starts with; the unknown length of -1 must not end up as the
    // maximum.
    EXPECT_EQ(window.maximum, 100);
    EXPECT_EQ(window.status, "Downloading");
    EXPECT_EQ(download->fileLength(), -1);
    // No tag at all still counts as the first data having been seen.
    EXPECT_EQ(*download->validationString(), "");
}

TEST_F(DownloadController, FetchedArchiveIsInstalledAndTheLoopEndsWithSuccess)
{
    start();
    download->didWriteData(response(200), 1000, 1000, 1000);
    download->didFinishDownloading(response(200), "/tmp/body");
    // The tag passed on is the one from the server, and the folder is the one the cache reported.
    EXPECT_EQ(cache.calls, std::vector<std::string>{"install /tmp/body /cache/ [\"e1\"]"});
    EXPECT_EQ(download->state(), Download::State::started);
    EXPECT_EQ(window.status, "Initializing the installer");
    EXPECT_TRUE(window.indeterminate);
    EXPECT_TRUE(window.animating);
    EXPECT_FALSE(window.buttonEnabled);
    // The result is set already, although the task delayed by 3 seconds has only been stored by
    // the fake and is not run in this test.
    EXPECT_EQ(window.result, 1);
    ASSERT_EQ(window.delayed.size(), 1u);
    EXPECT_EQ(window.delayed[0].first, 3.0);
    EXPECT_EQ(download->installAgentLocation(), "/cache/installagent/");
    // No error means that the transfer ended normally. That callback comes after the finish and
    // must not alter the outcome.
    download->didCompleteWithError(std::nullopt);
    EXPECT_EQ(window.result, 1);
}

TEST_F(DownloadController, ArchiveThatCannotBeUnpackedFails)
{
    cache.installSucceeds = false;
    start();
    // 400 is not above the limit, so the body is treated as an archive and the failure appears
    // only when unpacking it.
    download->didWriteData(response(400), 10, 10, 10);
    download->didFinishDownloading(response(400), "/tmp/body");
    EXPECT_EQ(window.status, "Failed to unzip the installer.");
    EXPECT_EQ(window.colour, TextColour::red);
    EXPECT_EQ(window.button, "Close");
    EXPECT_TRUE(window.buttonEnabled);
    EXPECT_FALSE(window.animating);
    EXPECT_FALSE(window.indeterminate);
    EXPECT_EQ(download->state(), Download::State::failed);
    window.close();
    // The result is 0 for an end without an agent and 1 for an end with one.
    EXPECT_EQ(window.result, 0);
}

TEST_F(DownloadController, StatusAbove400WithoutABodyFailsAtTheFinish)
{
    start();
    CaptureStderr();
    // With an empty body there was no first data, so the finish is the first place where the
    // status can be checked. The log line differs from the one for first data.
    download->didFinishDownloading(response(404, std::nullopt, 0), "/tmp/body");
    EXPECT_EQ(GetCapturedStderr(), "Download failed! Error code- 404\n");
    EXPECT_EQ(window.status, "Download failed with error code 404");
    // The body of an error answer must not reach the cache as if it were an archive.
    EXPECT_TRUE(cache.calls.empty());
    EXPECT_EQ(download->state(), Download::State::failed);
}

TEST_F(DownloadController, TransferErrorIsLoggedAndShown)
{
    start();
    CaptureStderr();
    download->didWriteData(response(200), 10, 10, 1000);
    // The last field tells a real error from a cancellation: false here leads to the log line and
    // the red text, while the tests that pass true expect neither.
    download->didCompleteWithError(TransferError{"Connection refused", "https://h/a.zip", false});
    EXPECT_EQ(GetCapturedStderr(), "Download failed! Error - Connection refused https://h/a.zip\n");
    // A full bar, and no count beside it that says otherwise.
    EXPECT_EQ(window.value, window.maximum);
    EXPECT_EQ(window.progressText, "");
    EXPECT_EQ(window.status, "Error during the download process.\nSee the log in Console app for more information.");
    EXPECT_EQ(window.colour, TextColour::red);
    EXPECT_EQ(download->state(), Download::State::failed);
}

TEST_F(DownloadController, ClosingTheWindowCancelsAndEndsWithoutAnAgent)
{
    start();
    download->didWriteData(response(200), 10, 10, 1000);
    // Stands for the user closing the window; the fake passes it on through windowWillClose.
    window.close();
    EXPECT_TRUE(cancelled());
    EXPECT_EQ(download->state(), Download::State::closed);
    EXPECT_EQ(window.result, 0);
    download->didCompleteWithError(TransferError{"cancelled", "u", true});
    // The error caused by the controller's own cancelling leaves the text as it was.
    EXPECT_EQ(window.status, "Downloading");
}

TEST_F(DownloadController, WaitsForTheCacheShowingItThenDownloads)
{
    lockAnswers = {CacheLock::Attempt::busy, CacheLock::Attempt::busy, CacheLock::Attempt::held};
    start();
    EXPECT_EQ(download->state(), Download::State::waitingForCache);
    EXPECT_EQ(window.status, "Waiting for another installer of this user to finish");
    EXPECT_TRUE(window.animating);
    EXPECT_TRUE(transferCalls.empty());
    for (int turn = 0; turn < 2; ++turn) {
        // Exactly one retry may be pending at a time; more would multiply the attempts with every
        // turn.
        ASSERT_EQ(window.delayed.size(), 1u);
        // The task is moved out and the list cleared before it runs, because a busy answer makes
        // it append the next retry. Run in place, it could be destroyed when the vector grows.
        auto retry = std::move(window.delayed.back().second);
        window.delayed.clear();
        retry();
    }
    // One attempt at the launch and one for each of the two retries.
    EXPECT_EQ(lockAttempts, 3);
    EXPECT_TRUE(window.delayed.empty());
    EXPECT_EQ(transferCalls, std::vector<std::string>{"resume"});
    EXPECT_EQ(download->state(), Download::State::downloading);
    EXPECT_EQ(window.status, "Downloading");
    EXPECT_FALSE(window.animating);
}

TEST_F(DownloadController, WaitCanBeCancelled)
{
    lockAnswers = {CacheLock::Attempt::busy};
    start();
    window.close();
    EXPECT_EQ(window.result, 0);
    // The retry was already scheduled when the window closed, so it still fires. It must notice
    // the closed state and leave the lock alone.
    window.delayed.back().second();
    EXPECT_EQ(lockAttempts, 1);
    EXPECT_TRUE(transferCalls.empty());
    EXPECT_EQ(download->state(), Download::State::closed);
}

TEST_F(DownloadController, RefusedCacheFailsWithoutATransfer)
{
    // Unlike busy, a failed lock is not waited for: the download ends in the failed state right
    // away.
    lockAnswers = {CacheLock::Attempt::failed};
    start();
    EXPECT_TRUE(transferCalls.empty());
    EXPECT_EQ(window.status, "The install agent cache cannot be used.");
    EXPECT_EQ(window.colour, TextColour::red);
    EXPECT_EQ(download->state(), Download::State::failed);
}

TEST_F(DownloadController, FailureGivesTheCacheUpBeforeTheWindowCloses)
{
    start();
    download->didCompleteWithError(TransferError{"Connection refused", "https://h/a.zip", false});
    // The lock is released while the error is still on show, so another installer need not wait
    // until the user dismisses the window.
    EXPECT_EQ(unlocks, 1);
    EXPECT_FALSE(window.closed);
}

} // namespace
} // namespace kap::download
