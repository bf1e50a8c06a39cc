// The download window's controller: fetches the install-agent archive,
// decides from the server's entity tag whether the cached agent is still
// good, and replaces it when it is not. It never starts the agent itself;
// ending the loop with a non-zero result tells the caller that the cache now
// holds the agent to run.
#pragma once

#include "cache_lock.h"
#include "download_cache.h"
#include "front_end.h"
#include "transfer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kap::download {

class Download final : public FrontEndDelegate, public TransferDelegate {
public:
    enum class State { launching, waitingForCache, downloading, reusingCache, unpacking, started, failed, closed };

    struct Setup {
        std::string downloadFrom;   // the archive's https address
        std::string downloadTo;     // where the caller would have the archive; only an initial value
        std::string resourceFolder; // where "splash.png" may be
        // One attempt at the cache, without waiting; none means there is no
        // one to share it with. The window waits, and can be cancelled,
        // while another installer holds it.
        std::function<CacheLock::Attempt()> lockCache = {};
        // Called once this run has failed and will not touch the cache again.
        std::function<void()> unlockCache = {};
    };

    Download(Setup setup, FrontEnd& window, DownloadCache& cache, TransferFactory makeTransfer);
    ~Download() override; // abandons and waits for a transfer still running

    // Main thread.
    void applicationDidFinishLaunching() override;
    void windowWillClose() override;
    void failure(const std::string& text, TextColour colour);
    void downloadFromURL(const std::string& address);

    // The transfer's thread.
    void didWriteData(const TransferResponse& response, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                      std::int64_t totalBytesExpectedToWrite) override;
    void didFinishDownloading(const TransferResponse& response, const std::string& location) override;
    void didCompleteWithError(const std::optional<TransferError>& error) override;

    State state() const { return state_.load(); }
    // The loop's result: non-zero once the cache holds the agent to run.
    int loopResult() const { return loopResult_.load(); }
    // Read these once the loop has ended.
    std::int64_t fileLength() const { return fileLength_; }
    const std::optional<std::string>& validationString() const { return validationString_; }
    const std::string& installAgentLocation() const { return installAgentLocation_; }

private:
    void waitForCache();
    void onMain(std::function<void()> step);
    void abandonTransfer();
    void handOverInstallAgent();

    Setup setup_;
    FrontEnd& window_;
    DownloadCache& cache_;
    TransferFactory makeTransfer_;
    std::unique_ptr<Transfer> theDownload_;
    std::atomic<bool> abandoned_{false};
    bool waiting_ = false; // main thread
    std::atomic<State> state_{State::launching};
    std::atomic<int> loopResult_{0};
    std::int64_t fileLength_ = -1;
    std::optional<std::string> validationString_; // unset until the first data arrive
    std::string installAgentLocation_;
};

const char* stateName(Download::State state);

} // namespace kap::download
