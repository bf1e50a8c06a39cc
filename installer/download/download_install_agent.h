// Starting the download window from the bootstrap.
#pragma once

#include "cache_lock.h"
#include "front_end.h"
#include "report.h"
#include "signal_watch.h"

#include <mutex>
#include <string>

namespace kap::download {

// The front end that a caught signal closes; set only while its loop can run.
class SignalCloser {
public:
    // Called from the signal watch's thread.
    void close();
    // False, and nothing set, when signals has already caught one.
    bool set(FrontEnd& frontEnd, const SignalWatch& signals);
    void clear();

private:
    std::mutex mutex_;
    FrontEnd* frontEnd_ = nullptr;
};

// What one run of the window works with, set up before its loop starts.
struct DownloadRun {
    std::string downloadFrom;
    std::string downloadTo;
    std::string cacheFolder;
    CacheLock& cacheLock;
    ReportMessageFunc report;
};

// Runs the application loop with the download window until the window ends
// it; argc and argv are not used (the loop is started with no arguments).
// Non-zero means the per-user cache now holds the agent to run. A signal
// caught by signals closes the window through closer, or keeps the loop from
// starting.
int callApplicationMain(int argc, const char** argv, const DownloadRun& run, const SignalWatch& signals,
                        SignalCloser& closer);

} // namespace kap::download
