#include "download_controller.h"

#include "download_texts.h"
#include "installer_constants.h"
#include "platform.h"
#include "system_log.h"

namespace kap::download {
namespace {

// How often a waiting window tries the cache again.
constexpr double kLockRetrySeconds = 0.2;

} // namespace

Download::Download(Setup setup, FrontEnd& window, DownloadCache& cache, TransferFactory makeTransfer)
    : setup_(std::move(setup)), window_(window), cache_(cache), makeTransfer_(std::move(makeTransfer)),
      installAgentLocation_(setup_.downloadTo)
{
}

Download::~Download()
{
    abandonTransfer();
    theDownload_.reset();
}

void Download::onMain(std::function<void()> step) { window_.runOnMainThreadAndWait(std::move(step)); }

void Download::abandonTransfer()
{
    abandoned_.store(true);
    if (theDownload_) theDownload_->cancel();
}

void Download::applicationDidFinishLaunching()
{
    // The controls' first state, before anything has arrived.
    window_.setProgressMaximum(100);
    window_.setProgressValue(0);
    window_.setStatusText(kDownloadingText, TextColour::normal);
    const std::string splash = setup_.resourceFolder + installer::kPathSeparator + installer::kSplashPictureName;
    if (platform::isRegularFile(splash)) {
        window_.showPicture(splash);
        window_.refresh();
    }
    waitForCache();
}

void Download::waitForCache()
{
    if (state_.load() == State::closed) return;
    const auto attempt = setup_.lockCache ? setup_.lockCache() : CacheLock::Attempt::held;
    if (attempt == CacheLock::Attempt::failed) {
        failure(kCacheRefusedText, TextColour::red);
        return;
    }
    if (attempt == CacheLock::Attempt::busy) {
        if (!waiting_) {
            waiting_ = true;
            state_.store(State::waitingForCache);
            window_.setStatusText(kWaitingText, TextColour::normal);
            window_.setIndeterminate(true);
            window_.setAnimating(true);
            window_.refresh();
        }
        window_.runOnMainThreadAfter(kLockRetrySeconds, [this] { waitForCache(); });
        return;
    }
    if (waiting_) {
        window_.setAnimating(false);
        window_.setIndeterminate(false);
        window_.setStatusText(kDownloadingText, TextColour::normal);
        window_.refresh();
    }
    downloadFromURL(setup_.downloadFrom);
}

void Download::downloadFromURL(const std::string& address)
{
    state_.store(State::downloading);
    theDownload_ = makeTransfer_(address, *this);
    theDownload_->resume();
}

void Download::didWriteData(const TransferResponse& response, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                            std::int64_t)
{
    if (abandoned_.load()) return;
    if (!validationString_) {
        const long status = response.statusCode;
        if (status > 400) {
            systemLog(httpErrorLogLine(status));
            onMain([&] { failure(httpErrorText(status), TextColour::red); });
            abandonTransfer();
            return;
        }
        validationString_ = response.etag.value_or("");
        fileLength_ = response.expectedContentLength;
        const std::string cacheFolder = cache_.cacheDir();
        const std::string agentFolder = cache_.installAgentDirOnDisk();
        if (!agentFolder.empty() && cache_.isCacheValid(cacheFolder, *validationString_)) {
            state_.store(State::reusingCache);
            handOverInstallAgent();
            abandonTransfer();
            onMain([&] { window_.close(); });
            return;
        }
        if (!agentFolder.empty()) cache_.removeStaleAgent(agentFolder);
        onMain([&] {
            window_.setProgressValue(0);
            if (fileLength_ == -1) {
                window_.setIndeterminate(true);
            } else {
                window_.setProgressMaximum(static_cast<double>(fileLength_));
                window_.setIndeterminate(false);
            }
        });
    }
    onMain([&] {
        window_.setStatusText(kDownloadingText, TextColour::normal);
        window_.incrementProgress(static_cast<double>(bytesWritten));
        window_.setProgressText(progressText(totalBytesWritten, fileLength_));
        window_.refresh();
    });
}

void Download::didFinishDownloading(const TransferResponse& response, const std::string& location)
{
    if (abandoned_.load()) return;
    const long status = response.statusCode;
    if (status > 400) {
        onMain([&] {
            systemLog(finishedHttpErrorLogLine(status));
            failure(httpErrorText(status), TextColour::red);
        });
        return;
    }
    state_.store(State::unpacking);
    onMain([&] {
        window_.setStatusText(kInitializingText, TextColour::normal);
        window_.setIndeterminate(true);
        window_.setAnimating(true);
        window_.setButtonEnabled(false);
        window_.refresh();
    });
    const std::string cacheFolder = cache_.cacheDir();
    if (cache_.installFetchedArchive(location, cacheFolder, validationString_.value_or(""))) {
        state_.store(State::started);
        handOverInstallAgent();
        onMain([&] {
            // The loop ends at once; the delayed close only bounds how long
            // the window could linger if it did not.
            window_.runOnMainThreadAfter(3.0, [this] { window_.close(); });
            window_.stop(loopResult_.load());
        });
    } else {
        onMain([&] { failure(kUnzipFailedText, TextColour::red); });
    }
}

void Download::didCompleteWithError(const std::optional<TransferError>& error)
{
    if (!error || error->cancelled) return;
    systemLog(transferErrorLogLine(error->localizedDescription, error->failingURLString));
    onMain([&] { failure(kTransferErrorText, TextColour::red); });
}

void Download::failure(const std::string& text, TextColour colour)
{
    state_.store(State::failed);
    // The window may stay open for long; another installer need not wait.
    if (setup_.unlockCache) setup_.unlockCache();
    window_.setButtonTitle(kCloseTitle);
    window_.setButtonEnabled(true);
    window_.setAnimating(false);
    window_.setIndeterminate(false);
    window_.setProgressValue(window_.progressMaximum());
    window_.setProgressText("");
    window_.setStatusText(text, colour);
    window_.refresh();
    window_.awaitUserClose();
}

void Download::windowWillClose()
{
    abandonTransfer();
    state_.store(State::closed);
    window_.stop(loopResult_.load());
}

void Download::handOverInstallAgent()
{
    // The caller runs the agent from here once the loop has ended, waiting
    // for it and with the user's arguments; starting it here as well would
    // race two installs against each other.
    installAgentLocation_ = cache_.installAgentDirOnDisk();
    loopResult_.store(1);
}

const char* stateName(Download::State state)
{
    switch (state) {
    case Download::State::launching: return "launching";
    case Download::State::waitingForCache: return "waiting for the cache";
    case Download::State::downloading: return "downloading";
    case Download::State::reusingCache: return "reusing cache";
    case Download::State::unpacking: return "unpacking";
    case Download::State::started: return "started";
    case Download::State::failed: return "failed";
    case Download::State::closed: return "closed";
    }
    return "unknown";
}

} // namespace kap::download
