// The download window for a run without a display, on standard error: every
// new status text as one line, and on a terminal a progress bar redrawn in
// place. Nobody is there to press "Close", so a failure closes it at once.
#pragma once

#include "front_end.h"
#include "main_queue.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kap::download {

class TextFrontEnd final : public FrontEnd {
public:
    explicit TextFrontEnd(bool drawBar);
    ~TextFrontEnd() override;

    int run(FrontEndDelegate& delegate) override;
    void stop(int result) override;
    bool runOnMainThreadAndWait(std::function<void()> task) override;
    void runOnMainThreadAfter(double seconds, std::function<void()> task) override;

    void showPicture(const std::string&) override {}
    void setProgressValue(double value) override;
    void setProgressMaximum(double maximum) override;
    double progressMaximum() const override { return maximum_; }
    void incrementProgress(double delta) override;
    void setIndeterminate(bool indeterminate) override;
    void setProgressText(const std::string& text) override { progressText_ = text; }
    void setAnimating(bool animating) override;
    void setStatusText(const std::string& text, TextColour colour) override;
    void setButtonTitle(const std::string&) override {}
    void setButtonEnabled(bool) override {}
    void refresh() override;
    void awaitUserClose() override;
    void close() override;

    // The bar as it would be drawn, for a given width inside the brackets.
    static std::string barText(double value, double maximum, bool indeterminate, int tick, int width);

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point due;
        std::function<void()> task;
    };

    void runDueTimers();
    void tickAnimation();

    bool drawBar_;
    MainQueue queue_;
    std::vector<Timer> timers_;
    FrontEndDelegate* delegate_ = nullptr;
    bool stopped_ = false;
    bool closed_ = false;
    int result_ = 0;

    double value_ = 0;
    double maximum_ = 100;
    bool indeterminate_ = false;
    bool animating_ = false;
    int tick_ = 0;
    std::string status_;
    std::string progressText_;
};

} // namespace kap::download
