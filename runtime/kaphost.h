// The host runtime's C++ side: owning handles for host arrays, and loading
// and calling plug-ins. The Python module and the C++ tests are built on it.
#pragma once

#include "kap_host.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kaphost {

// A load that failed, or an exception that left a plug-in, with its message.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A call that ended early because its caller asked it to stop.
class Interrupted : public PluginError {
public:
    using PluginError::PluginError;
};

struct ArrayDeleter {
    void operator()(zxArray* array) const noexcept;
};
using ArrayPtr = std::unique_ptr<zxArray, ArrayDeleter>;

// Bytes per element of a class; 0 for zxUNKNOWN_CLASS.
std::size_t elementSize(zxClassID classId);

// A zero-filled array. `dims` may have any length; fewer than two entries
// are padded with 1 (a scalar is 1 x 1, a vector of n is n x 1).
ArrayPtr createArray(zxClassID classId, const std::vector<std::uint64_t>& dims);

// An array that reads `data` in place (column-major, of the class's element
// type) without owning it; `data` must outlive the handle.
ArrayPtr wrapArray(zxClassID classId, const std::vector<std::uint64_t>& dims, const void* data);

// The dimension vector as stored (at least two entries).
std::vector<std::uint64_t> dimensions(const zxArray* array);

// How many host arrays exist in the process (created and not yet freed);
// lets tests see that no call leaks an array.
long liveArrayCount();

// The release code and flags this host accepts from a plug-in.
std::int32_t hostApiRelease();
std::int32_t hostApiFlags();

// The default search folders for a bare plug-in name, in order:
// $KAPHOST_PLUGIN_PATH (colon-separated), ~/.tabrel/plugins (where the
// install agent puts them), the installed plug-in folder (kaphost/plugins
// beside libkaphost), then the build's plug-in folder.
std::vector<std::string> pluginSearchPath();

// Resolves a bare name ("ncls_unmix") through pluginSearchPath(); a name
// holding a '/' or ending in ".so" is taken as a path as it is. A name with
// a NUL byte is refused: the file system would see only the part before it.
std::string findPlugin(const std::string& nameOrPath);

// Closes a dlopen handle.
struct LibraryCloser {
    void operator()(void* handle) const noexcept;
};

// What the caller of a plug-in sees of a running call, and its way to ask
// the call to stop (the channel of kap_host.h). Every member may be used
// from any thread while the call runs.
class CallControl {
public:
    struct Progress {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
    };

    CallControl() = default;
    CallControl(const CallControl&) = delete;
    CallControl& operator=(const CallControl&) = delete;

    // The largest count reported so far, or nothing while the plug-in has
    // reported none (also for a plug-in built without the channel).
    std::optional<Progress> progress() const;
    void requestStop();
    bool stopRequested() const;

    // The plug-in's side.
    void report(std::uint64_t done, std::uint64_t total);

private:
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<bool> reported_{false};
    std::atomic<bool> stop_{false};
};

// A call running on one of the host's call threads; see Plugin::start.
class PendingCall {
public:
    struct State;
    explicit PendingCall(std::shared_ptr<State> state);
    PendingCall(PendingCall&&) noexcept = default;
    PendingCall& operator=(PendingCall&&) = delete;
    // Waits for the end; the outputs nobody took are freed.
    ~PendingCall();

    // Whether the call has ended, after waiting at most `timeout` for it.
    bool waitFor(std::chrono::milliseconds timeout);
    void wait();
    // After the end: the outputs, or the call's exception rethrown.
    std::vector<ArrayPtr> take();

private:
    std::shared_ptr<State> state_;
};

// Runs `work` (typically a Plugin::call) on a thread of the host's own, so
// that the thread asking for it stays free to show progress and to pass on
// a stop request. Whatever `work` refers to must outlive the PendingCall.
PendingCall startOnCallThread(std::function<std::vector<ArrayPtr>()> work);

class Plugin {
public:
    // Loads and checks the plug-in; throws PluginError.
    explicit Plugin(const std::string& nameOrPath);

    // Runs kapFunction. The host offers kOutputSlots slots whatever nout is;
    // it returns the first nout outputs and frees every other array the
    // plug-in created, also when the plug-in throws. Throws PluginError.
    // With a `control`, the plug-in's reports reach it and it may be asked
    // to stop: a stopped call throws Interrupted.
    std::vector<ArrayPtr> call(const std::vector<const zxArray*>& inputs, int nout = 1,
                               CallControl* control = nullptr) const;

    // call() on a host call thread (see startOnCallThread). The inputs,
    // `control` and this plug-in must outlive the PendingCall.
    PendingCall start(std::vector<const zxArray*> inputs, int nout, CallControl* control) const;

    // Calls kapFunction once per column, for plug-ins that solve one item
    // (a pixel) per call. Call j gets, in place of every input whose flag in
    // `perColumn` is set, column j of that input (a rows x 1 array over its
    // data), and every other input whole; output k of call j becomes column
    // j of output k. All split inputs must have the same number of columns
    // N, and every call must return outputs of the class and element count
    // of call 0's; with N = 0 no call is made and the outputs are 0 x 0
    // doubles. The calls run on TBB worker threads, so the plug-in must
    // allow concurrent calls that do not depend on each other: each column
    // then gets exactly what a call of its own would give. A failing call
    // is reported as PluginError naming the lowest failing column. With a
    // `control`, it counts the columns done and may be asked to stop: no
    // further column starts, and the call throws Interrupted.
    std::vector<ArrayPtr> callEachColumn(const std::vector<const zxArray*>& inputs, const std::vector<bool>& perColumn,
                                         int nout = 1, CallControl* control = nullptr) const;

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }

    static constexpr int kOutputSlots = 16;

private:
    std::string path_;
    std::string name_;
    std::unique_ptr<void, LibraryCloser> library_;
    kapFunctionPtr entry_ = nullptr;
};

} // namespace kaphost
