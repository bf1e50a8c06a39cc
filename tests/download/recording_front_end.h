// A front end that records what the controller does to the window, runs
// main-thread work inline, and a cache and transfer that record their calls.
#pragma once

#include "download_cache.h"
#include "front_end.h"
#include "transfer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kap::download::testing {

// The setters for progress, button and animation only keep the latest value. The list gets the
// steps whose order matters, which lets tests compare it as a whole.
class RecordingFrontEnd final : public FrontEnd {
public:
    std::vector<std::string> calls;
    // Not owned, and null until run() is called.
    FrontEndDelegate* delegate = nullptr;
    bool stopped = false;
    // -1 means that stop() has not been called, as the controller's own results are 0 and 1.
    int result = -1;
    double value = 0, maximum = 100;
    bool indeterminate = false, animating = false, buttonEnabled = true, closed = false;
    // These mirror a freshly opened window, so a test can expect "Downloading" without the
    // controller having set it.
    std::string status = "Downloading", button = "Cancel", progressText;
    TextColour colour = TextColour::normal;
    std::vector<std::pair<double, std::function<void()>>> delayed;

    int run(FrontEndDelegate& d) override
    {
        delegate = &d;
        d.applicationDidFinishLaunching();
        // There is no event loop: this returns straight after the launch callback, with -1 unless
        // that callback led to a stop.
        return result;
    }
    void stop(int r) override
    {
        calls.push_back("stop " + std::to_string(r));
        // The first stop decides: stop(1) followed by stop(0) leaves 1, though both appear in the
        // list.
        if (!stopped) result = r;
        stopped = true;
    }
    // Runs the task on the calling thread before returning, so tests see its effects without any
    // waiting. True tells the caller that the task did run.
    bool runOnMainThreadAndWait(std::function<void()> task) override
    {
        task();
        return true;
    }
    void runOnMainThreadAfter(double seconds, std::function<void()> task) override
    {
        calls.push_back("after " + std::to_string(seconds));
        // Stored and not run: the test decides when the delay is over by calling the task itself.
        delayed.emplace_back(seconds, std::move(task));
    }
    void showPicture(const std::string& path) override { calls.push_back("picture " + path); }
    void setProgressValue(double v) override { value = v; }
    void setProgressMaximum(double m) override { maximum = m; }
    double progressMaximum() const override { return maximum; }
    void incrementProgress(double d) override { value += d; }
    void setIndeterminate(bool i) override { indeterminate = i; }
    void setProgressText(const std::string& t) override { progressText = t; }
    void setAnimating(bool a) override { animating = a; }
    void setStatusText(const std::string& t, TextColour c) override
    {
        // Compared before the fields are overwritten. Setting the same text in the same colour
        // again leaves no entry, while a change of colour alone does.
        if (t != status || c != colour) calls.push_back(std::string(c == TextColour::red ? "red " : "text ") + t);
        status = t;
        colour = c;
    }
    void setButtonTitle(const std::string& t) override { button = t; }
    void setButtonEnabled(bool e) override { buttonEnabled = e; }
    void refresh() override {}
    void awaitUserClose() override { calls.push_back("await close"); }
    void close() override
    {
        calls.push_back("close");
        if (closed) return;
        // Set before the delegate is told, so a delegate that closes the window in turn comes back
        // here without a second windowWillClose. Each call is still recorded.
        closed = true;
        if (delegate) delegate->windowWillClose();
    }
};

class RecordingCache final : public DownloadCache {
public:
    std::vector<std::string> calls;
    std::string agentDir;  // what installAgentDirOnDisk reports
    std::string storedTag; // what the validation file holds
    bool installSucceeds = true;

    std::string cacheDir() override { return "/cache/"; }
    std::string installAgentDirOnDisk() override { return agentDir; }
    // An empty tag is not valid even if the stored one is empty too, so an answer without a tag
    // cannot match a cache without one. The folder plays no part.
    bool isCacheValid(const std::string&, const std::string& tag) override { return !tag.empty() && tag == storedTag; }
    void removeStaleAgent(const std::string& folder) override
    {
        calls.push_back("remove " + folder);
        // Later questions about the folder find none, as after a real removal.
        agentDir.clear();
    }
    bool installFetchedArchive(const std::string& archive, const std::string& folder, const std::string& tag) override
    {
        calls.push_back("install " + archive + " " + folder + " [" + tag + "]");
        if (installSucceeds) {
            // The controller asks for the agent's folder after an install, so success has to
            // change that answer. A failure leaves the folder and the stored tag as they were.
            agentDir = folder + "installagent/";
            // An install without a tag keeps the earlier stored one.
            if (!tag.empty()) storedTag = tag;
        }
        return installSucceeds;
    }
};

class RecordingTransfer final : public Transfer {
public:
    explicit RecordingTransfer(std::vector<std::string>& log) : log_(log) {}
    void resume() override { log_.push_back("resume"); }
    void cancel() override { log_.push_back("cancel"); }

private:
    // Refers to the test's list, not to a copy, so the calls can still be read after the
    // controller has destroyed the transfer. The list must outlive this object.
    std::vector<std::string>& log_;
};

} // namespace kap::download::testing
