#include "download_install_agent.h"

#include "agent_cache.h"
#include "cache_lock.h"
#include "cached_agent_store.h"
#include "download_agent.h"
#include "download_controller.h"
#include "download_texts.h"
#include "gtk_front_end.h"
#include "https_address.h"
#include "https_transfer.h"
#include "installer_constants.h"
#include "paths.h"
#include "signal_watch.h"
#include "text_front_end.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace kap::download {
namespace {

// Written before the loop starts, only read while it runs.
std::string downloadFrom;
std::string downloadTo;
const char** const EMPTY_ARGV = nullptr;

// Once taken, held until the process ends, which is after the bootstrap has
// run the cached agent and waited for it; given up earlier only when the
// run has failed.
std::optional<CacheLock> cacheLock;
std::string cacheFolder;

CacheLock::Attempt lockCache() {
    const CacheLock::Attempt attempt = cacheLock->tryTake();
    if (attempt == CacheLock::Attempt::held) removeLeftoverAgentFolders(cacheFolder);
    return attempt;
}

// The front end that a signal closes; set only while its loop can run.
std::mutex closerMutex;
FrontEnd* closer = nullptr;

void closeOnSignal() {
    std::lock_guard<std::mutex> lock(closerMutex);
    if (closer) closer->runOnMainThreadAndWait([] { closer->close(); });
}

std::unique_ptr<FrontEnd> makeFrontEnd() {
    if (auto window = makeGtkFrontEnd()) return window;
    return std::make_unique<TextFrontEnd>(::isatty(STDERR_FILENO) == 1);
}

} // namespace

int callApplicationMain(int /*argc*/, const char** /*argv*/, const SignalWatch& signals) {
    std::unique_ptr<FrontEnd> frontEnd = makeFrontEnd();
    CachedAgentStore cache;
    Download download(Download::Setup{downloadFrom, downloadTo, getBundleLocation(), lockCache,
                                      [] { cacheLock->release(); }},
                      *frontEnd, cache, httpsTransferFactory());
    {
        std::lock_guard<std::mutex> lock(closerMutex);
        if (signals.caught()) return 0;
        closer = frontEnd.get();
    }
    const int result = frontEnd->run(download);
    std::lock_guard<std::mutex> lock(closerMutex);
    closer = nullptr;
    return result;
}

} // namespace kap::download

bool downloadInstallAgentFromKV(const char* archiveDestination, const char* address, ReportMessageFunc report) {
    using namespace kap::download;
    std::string from = address ? address : "";
    if (const char* override = std::getenv(installer::kAgentUrlEnv)) from = override;
    downloadTo = archiveDestination ? archiveDestination : "";
    downloadFrom = from;
    if (!isHttpsAddress(downloadFrom)) return false;

    cacheFolder = getInstallAgentCacheDir();
    mkpath(cacheFolder, installer::kPrivateFolderMode);
    if (!cacheLock) cacheLock.emplace(cacheFolder, report);

    // From before the window's toolkit starts threads of its own, which
    // would otherwise take a signal's default action for the whole process.
    SignalWatch signals(closeOnSignal);
    const int result = callApplicationMain(0, EMPTY_ARGV, signals);
    if (signals.caught()) {
        cacheLock->release();
        report(kInterruptedText, true);
        return false;
    }
    return result != 0;
}
