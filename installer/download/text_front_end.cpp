#include "text_front_end.h"

#include "stderr_lines.h"

#include <algorithm>

namespace kap::download {
namespace {

constexpr int kBarWidth = 40;
constexpr auto kAnimationStep = std::chrono::milliseconds(100);

} // namespace

TextFrontEnd::TextFrontEnd(bool drawBar) : drawBar_(drawBar) {}

TextFrontEnd::~TextFrontEnd()
{
    queue_.close();
    if (drawBar_) setStderrBar("");
}

int TextFrontEnd::run(FrontEndDelegate& delegate)
{
    delegate_ = &delegate;
    delegate.applicationDidFinishLaunching();
    while (!stopped_) {
        queue_.drain();
        runDueTimers();
        if (stopped_) break;
        auto deadline = Clock::now() + std::chrono::seconds(1);
        for (const Timer& timer : timers_) deadline = std::min(deadline, timer.due);
        queue_.waitForWork(deadline);
    }
    queue_.close();
    timers_.clear();
    if (drawBar_) setStderrBar("");
    delegate_ = nullptr;
    return result_;
}

void TextFrontEnd::stop(int result)
{
    if (stopped_) return;
    stopped_ = true;
    result_ = result;
}

bool TextFrontEnd::runOnMainThreadAndWait(std::function<void()> task) { return queue_.runSync(std::move(task)); }

void TextFrontEnd::runOnMainThreadAfter(double seconds, std::function<void()> task)
{
    const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    timers_.push_back(Timer{Clock::now() + delay, std::move(task)});
}

void TextFrontEnd::runDueTimers()
{
    const auto now = Clock::now();
    std::vector<Timer> due;
    auto split =
        std::stable_partition(timers_.begin(), timers_.end(), [&](const Timer& timer) { return timer.due > now; });
    std::move(split, timers_.end(), std::back_inserter(due));
    timers_.erase(split, timers_.end());
    for (Timer& timer : due) {
        if (stopped_) return;
        timer.task();
    }
}

void TextFrontEnd::setProgressValue(double value) { value_ = value; }

void TextFrontEnd::setProgressMaximum(double maximum) { maximum_ = maximum; }

void TextFrontEnd::incrementProgress(double delta)
{
    value_ += delta;
    if (indeterminate_) ++tick_;
}

void TextFrontEnd::setIndeterminate(bool indeterminate) { indeterminate_ = indeterminate; }

void TextFrontEnd::setAnimating(bool animating)
{
    const bool starting = animating && !animating_;
    animating_ = animating;
    if (starting && drawBar_) runOnMainThreadAfter(0.1, [this] { tickAnimation(); });
}

void TextFrontEnd::tickAnimation()
{
    if (!animating_ || closed_) return;
    ++tick_;
    refresh();
    runOnMainThreadAfter(std::chrono::duration<double>(kAnimationStep).count(), [this] { tickAnimation(); });
}

void TextFrontEnd::setStatusText(const std::string& text, TextColour colour)
{
    if (text == status_ || closed_) return;
    status_ = text;
    // Red only where someone sees it; a log file gets the plain words.
    writeStderrLine(drawBar_ && colour == TextColour::red ? "\033[31m" + text + "\033[0m" : text);
}

void TextFrontEnd::refresh()
{
    if (!drawBar_ || closed_) return;
    const std::string bar = barText(value_, maximum_, indeterminate_, tick_, kBarWidth);
    setStderrBar(progressText_.empty() ? bar : bar + "  " + progressText_);
}

void TextFrontEnd::awaitUserClose()
{
    queue_.post([this] { close(); });
}

void TextFrontEnd::close()
{
    if (closed_) return;
    closed_ = true;
    if (drawBar_) setStderrBar("");
    if (delegate_) delegate_->windowWillClose();
}

std::string TextFrontEnd::barText(double value, double maximum, bool indeterminate, int tick, int width)
{
    std::string inside(static_cast<std::size_t>(width), ' ');
    if (indeterminate) {
        // A short block that sweeps to and fro.
        const int block = std::max(1, width / 8);
        const int span = width - block;
        const int period = 2 * std::max(1, span);
        int position = tick % period;
        if (position > span) position = period - position;
        std::fill_n(inside.begin() + position, block, '=');
    } else {
        const double fraction = maximum > 0 ? std::clamp(value / maximum, 0.0, 1.0) : 0.0;
        std::fill_n(inside.begin(), static_cast<int>(fraction * width + 0.5), '=');
    }
    return "[" + inside + "]";
}

} // namespace kap::download
