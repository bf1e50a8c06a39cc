// What the download controller needs of a window toolkit: the four controls
// of the window and the application loop that runs them on the main thread.
// The graphical window and the text front end both implement it; the tests
// use a recording fake.
#pragma once

#include <functional>
#include <string>

namespace kap::download {

enum class TextColour { normal, red };

// Called by the front end on the main thread.
class FrontEndDelegate {
public:
    virtual ~FrontEndDelegate() = default;
    // Callers rely on these spellings; do not rename them.
    virtual void applicationDidFinishLaunching() = 0;
    // The window is closing, by the user or by close(); called once.
    virtual void windowWillClose() = 0;
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // The application loop. run() calls applicationDidFinishLaunching from
    // inside the loop and returns the result given to stop(); once it has
    // returned, work handed to the main thread is no longer run.
    virtual int run(FrontEndDelegate& delegate) = 0;
    virtual void stop(int result) = 0;
    // From a background thread: false when the loop has ended and task did not run.
    virtual bool runOnMainThreadAndWait(std::function<void()> task) = 0;
    // Main thread: runs task on the main thread after the delay, while the loop runs.
    virtual void runOnMainThreadAfter(double seconds, std::function<void()> task) = 0;

    // The controls, main thread only.
    virtual void showPicture(const std::string& pngPath) = 0;
    virtual void setProgressValue(double value) = 0;
    virtual void setProgressMaximum(double maximum) = 0;
    virtual double progressMaximum() const = 0;
    virtual void incrementProgress(double delta) = 0;
    virtual void setIndeterminate(bool indeterminate) = 0;
    // The words beside the bar; empty shows none.
    virtual void setProgressText(const std::string& text) = 0;
    virtual void setAnimating(bool animating) = 0;
    virtual void setStatusText(const std::string& text, TextColour colour) = 0;
    virtual void setButtonTitle(const std::string& title) = 0;
    virtual void setButtonEnabled(bool enabled) = 0;
    // Lays the window out again and redraws it.
    virtual void refresh() = 0;
    // A failure is on show and the window now waits for the user to close it
    // (the text front end has no user to wait for and closes at once).
    virtual void awaitUserClose() = 0;
    virtual void close() = 0;
};

} // namespace kap::download
