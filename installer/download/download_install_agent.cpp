/*
 * Runs one download from start to result: the address is checked for https, the cache lock is set
 * up, a graphical or text front end is made, and its loop runs with a Download as delegate. The
 * signal watch's thread and the main thread share the front end through a SignalCloser, whose
 * mutex guards the pointer. The watch starts before the front end exists; the closer is armed just
 * before the loop and cleared before the front end is destroyed.
 */
#include "download_install_agent.h"

#include "agent_cache.h"
#include "cached_agent_store.h"
#include "download_agent.h"
#include "download_controller.h"
#include "download_texts.h"
#include "gtk_front_end.h"
#include "https_address.h"
#include "https_transfer.h"
#include "installer_constants.h"
#include "paths.h"
#include "text_front_end.h"

#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace kap::download {
namespace {

std::unique_ptr<FrontEnd> makeFrontEnd()
{
    if (auto window = makeGtkFrontEnd()) return window;
    return std::make_unique<TextFrontEnd>(::isatty(STDERR_FILENO) == 1);
}

} // namespace

void SignalCloser::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The mutex stays held during the wait, so clear() cannot return, and the front end cannot be
    // destroyed, while this call still uses it.
    if (FrontEnd* frontEnd = frontEnd_) frontEnd->runOnMainThreadAndWait([frontEnd] { frontEnd->close(); });
}

bool SignalCloser::set(FrontEnd& frontEnd, const SignalWatch& signals)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A signal whose close() ran earlier found a null pointer and closed nothing, so the loop must
    // be refused here instead.
    if (signals.caught()) return false;
    frontEnd_ = &frontEnd;
    return true;
}

void SignalCloser::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    frontEnd_ = nullptr;
}

int callApplicationMain(int /*argc*/, const char** /*argv*/, const DownloadRun& run, const SignalWatch& signals,
                        SignalCloser& closer)
{
    std::unique_ptr<FrontEnd> frontEnd = makeFrontEnd();
    CachedAgentStore cache(run.report);
    CacheLock& cacheLock = run.cacheLock;
    auto lockCache = [&cacheLock, folder = run.cacheFolder] {
        const CacheLock::Attempt attempt = cacheLock.tryTake();
        // Leftovers are removed only with the lock held; without it, another installer may still
        // be using those folders.
        if (attempt == CacheLock::Attempt::held) removeLeftoverAgentFolders(folder);
        return attempt;
    };
    // Declared after the front end and the cache it refers to, so it is destroyed first, and its
    // destructor waits for a running transfer.
    Download download(Download::Setup{run.downloadFrom, run.downloadTo, getBundleLocation(), lockCache,
                                      [&cacheLock] { cacheLock.release(); }},
                      *frontEnd, cache, httpsTransferFactory());
    if (!closer.set(*frontEnd, signals)) return 0;
    const int result = frontEnd->run(download);
    closer.clear();
    return result;
}

} // namespace kap::download

bool downloadInstallAgentFromKV(const char* archiveDestination, const char* address, ReportMessageFunc report)
{
    using namespace kap::download;
    std::string from = address ? address : "";
    if (const char* override = std::getenv(installer::kAgentUrlEnv)) from = override;
    // Tested after the override, so the same rule covers the argument and the environment
    // variable.
    if (!isHttpsAddress(from)) return false;

    const std::string cacheFolder = getInstallAgentCacheDir();
    mkpath(cacheFolder, installer::kPrivateFolderMode);
    // Once taken, held until the process ends, which is after the bootstrap
    // has run the cached agent and waited for it; given up earlier only when
    // the run has failed.
    static std::optional<CacheLock> cacheLock;
    if (!cacheLock) cacheLock.emplace(cacheFolder, report);
    const DownloadRun run{from, archiveDestination ? archiveDestination : "", cacheFolder, *cacheLock, report};

    // From before the window's toolkit starts threads of its own, which
    // would otherwise take a signal's default action for the whole process.
    SignalCloser closer;
    // Declared after closer, so the watch is gone before the object its callback uses.
    SignalWatch signals([&closer] { closer.close(); });
    const int result = callApplicationMain(0, nullptr, run, signals, closer);
    // A caught signal outranks the result: even a non-zero one is reported as an interruption.
    if (signals.caught()) {
        cacheLock->release();
        report(kInterruptedText, true);
        return false;
    }
    return result != 0;
}
