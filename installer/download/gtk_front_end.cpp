/*
 * Shows the download window with GTK and runs the application loop on the main thread. Work from
 * other threads enters a MainQueue, whose wake-up adds an idle source that drains it inside the
 * loop. The button, the Return key and close() all lead to the destroy handler, which tells the
 * delegate; the loop itself ends through stop(). Idle sources, timers and the pulse hold raw
 * pointers into this object, so they are removed when the loop ends and again on destruction.
 */
#include "gtk_front_end.h"

#include "main_queue.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

namespace kap::download {
namespace {

constexpr int kPictureSize = 400; // the splash picture's box, in points
constexpr guint kPulseMilliseconds = 100;

class GtkFrontEnd final : public FrontEnd {
public:
    GtkFrontEnd();
    ~GtkFrontEnd() override;

    int run(FrontEndDelegate& delegate) override;
    void stop(int result) override;
    bool runOnMainThreadAndWait(std::function<void()> task) override { return queue_.runSync(std::move(task)); }
    void runOnMainThreadAfter(double seconds, std::function<void()> task) override;

    void showPicture(const std::string& pngPath) override;
    void setProgressValue(double value) override;
    void setProgressMaximum(double maximum) override;
    double progressMaximum() const override { return maximum_; }
    void incrementProgress(double delta) override;
    void setIndeterminate(bool indeterminate) override;
    void setProgressText(const std::string& text) override;
    void setAnimating(bool animating) override;
    void setStatusText(const std::string& text, TextColour colour) override;
    void setButtonTitle(const std::string& title) override;
    void setButtonEnabled(bool enabled) override;
    void refresh() override;
    void awaitUserClose() override {}
    void close() override;

private:
    static gboolean drainQueue(gpointer self);
    static gboolean runTimer(gpointer timer);
    static gboolean pulse(gpointer self);
    static void onDestroy(GtkWidget*, gpointer self);
    static void onButton(GtkButton*, gpointer self);
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
    void showFraction();
    void removeSources();

    // Allocated separately so that the address given to GLib stays valid when the vector grows or
    // moves its elements.
    struct Timer {
        GtkFrontEnd* owner;
        std::function<void()> task;
        guint id = 0;
    };

    MainQueue queue_;
    std::vector<std::unique_ptr<Timer>> timers_;
    // Null once the window has been destroyed, which can happen before this object goes away.
    GtkWidget* window_ = nullptr;
    GtkWidget* image_ = nullptr;
    GtkWidget* progress_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* button_ = nullptr;
    // Set only during run(), so a window destroyed outside it reports nothing.
    FrontEndDelegate* delegate_ = nullptr;
    bool looping_ = false;
    bool stopped_ = false;
    int result_ = 0;
    double value_ = 0;
    double maximum_ = 100;
    bool indeterminate_ = false;
    guint pulseSource_ = 0;
};

// The wake-up can come from a background thread; g_idle_add may be called from there, and the
// drain then runs in the main loop.
GtkFrontEnd::GtkFrontEnd() : queue_([this] { g_idle_add(drainQueue, this); })
{
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Installer");
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(window_), 12);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_add(GTK_CONTAINER(window_), column);
    image_ = gtk_image_new();
    gtk_box_pack_start(GTK_BOX(column), image_, FALSE, FALSE, 0);
    progress_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(progress_, kPictureSize, -1);
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress_), 0.05);
    // Room for the text from the start, so that its arrival does not make
    // the window grow off centre.
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_), TRUE);
    // Empty text, not null: with text display on and none set, GTK would write a percentage of its
    // own.
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), "");
    gtk_box_pack_start(GTK_BOX(column), progress_, FALSE, FALSE, 0);
    status_ = gtk_label_new("Downloading");
    gtk_label_set_xalign(GTK_LABEL(status_), 0.0f);
    gtk_box_pack_start(GTK_BOX(column), status_, FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    button_ = gtk_button_new_with_label("Cancel");
    gtk_box_pack_end(GTK_BOX(row), button_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);

    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(button_, "clicked", G_CALLBACK(onButton), this);
    // Shown by run(), once the picture has given the window its size: a
    // window centred before that grows downward off centre.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
}

GtkFrontEnd::~GtkFrontEnd()
{
    queue_.close();
    removeSources();
    // Cleared before the window is destroyed, so that onDestroy does not call a delegate that may
    // be gone.
    delegate_ = nullptr;
    if (window_) gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void GtkFrontEnd::removeSources()
{
    // One call removes a single source, hence the loop. It finds the idle drains and the pulse,
    // which carry this object as their data; timers carry their own address and are removed by id
    // below.
    while (g_source_remove_by_user_data(this)) {}
    for (auto& timer : timers_)
        if (timer->id) g_source_remove(timer->id);
    timers_.clear();
    pulseSource_ = 0;
}

int GtkFrontEnd::run(FrontEndDelegate& delegate)
{
    delegate_ = &delegate;
    // Called before the window is shown, so the delegate can set the picture that determines the
    // window's size. It may also close the window or call stop(), which is why both are tested
    // next.
    delegate.applicationDidFinishLaunching();
    if (window_) gtk_widget_show(window_);
    // A stop() during launch had no loop to quit; entering gtk_main() now would leave nothing to
    // end it.
    if (!stopped_) {
        looping_ = true;
        gtk_main();
        looping_ = false;
    }
    // From here on, runOnMainThreadAndWait has to answer false, as no loop is left to run its
    // task.
    queue_.close();
    removeSources();
    delegate_ = nullptr;
    return result_;
}

void GtkFrontEnd::stop(int result)
{
    // The first result wins: stop(1) followed by stop(0) still makes run() return 1.
    if (stopped_) return;
    stopped_ = true;
    result_ = result;
    if (looping_) gtk_main_quit();
}

gboolean GtkFrontEnd::drainQueue(gpointer self)
{
    static_cast<GtkFrontEnd*>(self)->queue_.drain();
    return G_SOURCE_REMOVE;
}

void GtkFrontEnd::runOnMainThreadAfter(double seconds, std::function<void()> task)
{
    auto timer = std::make_unique<Timer>(Timer{this, std::move(task)});
    // Seconds become whole milliseconds, so 1.5 gives 1500. A negative delay counts as 0, and the
    // task still waits for the loop instead of running inside this call.
    timer->id = g_timeout_add(static_cast<guint>(std::max(0.0, seconds) * 1000.0), runTimer, timer.get());
    timers_.push_back(std::move(timer));
}

gboolean GtkFrontEnd::runTimer(gpointer data)
{
    auto* timer = static_cast<Timer*>(data);
    GtkFrontEnd* owner = timer->owner;
    timer->id = 0;
    // The task is moved out and its Timer freed before it runs, so it can add timers or stop the
    // loop without disturbing the entry being handled. After the erase, timer dangles and must not
    // be used.
    auto task = std::move(timer->task);
    owner->timers_.erase(std::remove_if(owner->timers_.begin(), owner->timers_.end(),
                                        [&](const std::unique_ptr<Timer>& t) { return t.get() == timer; }),
                         owner->timers_.end());
    task();
    return G_SOURCE_REMOVE;
}

void GtkFrontEnd::showPicture(const std::string& pngPath)
{
    GError* error = nullptr;
    // Fits the picture into the box with its proportions kept: 800 by 600 becomes 400 by 300. If
    // it cannot be loaded, the window simply goes without one.
    GdkPixbuf* picture = gdk_pixbuf_new_from_file_at_scale(pngPath.c_str(), kPictureSize, kPictureSize, TRUE, &error);
    if (!picture) {
        g_clear_error(&error);
        return;
    }
    gtk_image_set_from_pixbuf(GTK_IMAGE(image_), picture);
    // The image widget holds its own reference, so ours is given up.
    g_object_unref(picture);
}

void GtkFrontEnd::setProgressValue(double value)
{
    value_ = value;
    showFraction();
}

void GtkFrontEnd::setProgressMaximum(double maximum)
{
    maximum_ = maximum;
    showFraction();
}

void GtkFrontEnd::incrementProgress(double delta)
{
    // Counted even while the bar is indeterminate, so that switching back shows the true position.
    value_ += delta;
    if (indeterminate_)
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_));
    else
        showFraction();
}

void GtkFrontEnd::showFraction()
{
    // Setting a fraction would take the bar out of its pulsing mode.
    if (indeterminate_) return;
    // 25 of 100 gives 0.25; a maximum of 0 gives an empty bar instead of a division by zero, and a
    // value beyond the maximum stays at full.
    const double fraction = maximum_ > 0 ? std::clamp(value_ / maximum_, 0.0, 1.0) : 0.0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction);
}

void GtkFrontEnd::setIndeterminate(bool indeterminate)
{
    indeterminate_ = indeterminate;
    if (indeterminate)
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_));
    else
        showFraction();
}

void GtkFrontEnd::setProgressText(const std::string& text)
{
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), text.c_str());
}

void GtkFrontEnd::setAnimating(bool animating)
{
    // The stored id keeps repeated calls from starting a second pulse timer.
    if (animating && !pulseSource_) {
        pulseSource_ = g_timeout_add(kPulseMilliseconds, pulse, this);
    } else if (!animating && pulseSource_) {
        g_source_remove(pulseSource_);
        pulseSource_ = 0;
    }
}

gboolean GtkFrontEnd::pulse(gpointer self)
{
    auto* frontEnd = static_cast<GtkFrontEnd*>(self);
    // The timer keeps running while the bar is determinate, so pulsing resumes without another
    // setAnimating() call.
    if (frontEnd->indeterminate_) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(frontEnd->progress_));
    return G_SOURCE_CONTINUE;
}

void GtkFrontEnd::setStatusText(const std::string& text, TextColour colour)
{
    if (colour == TextColour::red) {
        // Colour needs markup, so characters such as an ampersand or angle bracket in the message
        // must be escaped to be shown as text.
        gchar* escaped = g_markup_escape_text(text.c_str(), -1);
        const std::string markup = std::string("<span foreground=\"red\">") + escaped + "</span>";
        g_free(escaped);
        gtk_label_set_markup(GTK_LABEL(status_), markup.c_str());
    } else {
        gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    }
}

void GtkFrontEnd::setButtonTitle(const std::string& title) { gtk_button_set_label(GTK_BUTTON(button_), title.c_str()); }

void GtkFrontEnd::setButtonEnabled(bool enabled)
{
    gtk_widget_set_sensitive(button_, enabled);
    if (enabled) gtk_widget_grab_focus(button_);
}

void GtkFrontEnd::refresh()
{
    if (!window_) return;
    gtk_widget_queue_resize(window_);
    gtk_widget_queue_draw(window_);
}

void GtkFrontEnd::close()
{
    // Destroying the window runs onDestroy, which clears window_, so a second close() does
    // nothing.
    if (window_) gtk_widget_destroy(window_);
}

void GtkFrontEnd::onDestroy(GtkWidget*, gpointer self)
{
    auto* frontEnd = static_cast<GtkFrontEnd*>(self);
    // Cleared before the delegate is told, so a close() or refresh() from windowWillClose finds no
    // window to touch.
    frontEnd->window_ = nullptr;
    // The pulse would otherwise go on drawing on a progress bar that was destroyed with the
    // window.
    if (frontEnd->pulseSource_) {
        g_source_remove(frontEnd->pulseSource_);
        frontEnd->pulseSource_ = 0;
    }
    if (frontEnd->delegate_) frontEnd->delegate_->windowWillClose();
}

void GtkFrontEnd::onButton(GtkButton*, gpointer self) { static_cast<GtkFrontEnd*>(self)->close(); }

gboolean GtkFrontEnd::onKey(GtkWidget*, GdkEventKey* event, gpointer self)
{
    auto* frontEnd = static_cast<GtkFrontEnd*>(self);
    const bool isReturn = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
    // Other keys, and Return while the button is disabled, are left to GTK's own handling.
    if (!isReturn || !frontEnd->button_ || !gtk_widget_is_sensitive(frontEnd->button_)) return FALSE;
    gtk_widget_activate(frontEnd->button_);
    // Marks the key as handled, so that a focused button is not activated a second time by the
    // same press.
    return TRUE;
}

} // namespace

std::unique_ptr<FrontEnd> makeGtkFrontEnd()
{
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display. Null tells the caller to use another
    // front end.
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return nullptr;
    // Unlike gtk_init, this reports a display that cannot be opened instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkFrontEnd>();
}

} // namespace kap::download
