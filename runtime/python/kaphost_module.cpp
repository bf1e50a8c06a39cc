// The low-level Python module over the host runtime:
//
//   plug = kaphost.load("ncls_unmix")      # bare name or path to a .so
//   outs = plug(A, b, tol, nout=1)         # tuple of nout numpy arrays
//   outs = plug(A, b, tol, progress=f)     # f(done, total) now and then
//   outs = plug.each_column(A, B, tol, split=(1,))  # one call per column of B
//   with kaphost.threads(2): ...           # cap this thread's calls at 2 workers
//
// Inputs keep their numpy class and reach the plug-in in column-major order:
// an array whose memory already is column-major (Fortran order, or a
// transposed C-ordered array such as a cube's bands x pixels view) is read in
// place, kept alive for the call; any other is copied once. Plug-ins only read
// their inputs. Outputs are Fortran-ordered numpy arrays over the host's own
// buffers, never copied.
// A call runs on a host call thread while the calling thread waits with the
// GIL released: other Python threads run meanwhile, and Ctrl-C stops the
// call (KeyboardInterrupt) at the plug-in's next check point.
#include "kaphost.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

zxClassID classOfDtype(const py::dtype& dtype)
{
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'f' && size == 8) return zxDOUBLE_CLASS;
    if (kind == 'f' && size == 4) return zxSINGLE_CLASS;
    if (kind == 'b' && size == 1) return zxLOGICAL_CLASS;
    if (kind == 'i') {
        switch (size) {
        case 1: return zxINT8_CLASS;
        case 2: return zxINT16_CLASS;
        case 4: return zxINT32_CLASS;
        case 8: return zxINT64_CLASS;
        }
    }
    if (kind == 'u') {
        switch (size) {
        case 1: return zxUINT8_CLASS;
        case 2: return zxUINT16_CLASS;
        case 4: return zxUINT32_CLASS;
        case 8: return zxUINT64_CLASS;
        }
    }
    throw py::type_error("kaphost: arrays of dtype " +
                         py::str(static_cast<const py::object&>(dtype)).cast<std::string>() +
                         " cannot be passed to a plug-in (use float64, float32, an integer type or bool)");
}

py::dtype dtypeOfClass(zxClassID classId)
{
    switch (classId) {
    case zxDOUBLE_CLASS: return py::dtype::of<double>();
    case zxSINGLE_CLASS: return py::dtype::of<float>();
    case zxLOGICAL_CLASS: return py::dtype("bool");
    case zxCHAR_CLASS: return py::dtype::of<std::uint16_t>();
    case zxINT8_CLASS: return py::dtype::of<std::int8_t>();
    case zxUINT8_CLASS: return py::dtype::of<std::uint8_t>();
    case zxINT16_CLASS: return py::dtype::of<std::int16_t>();
    case zxUINT16_CLASS: return py::dtype::of<std::uint16_t>();
    case zxINT32_CLASS: return py::dtype::of<std::int32_t>();
    case zxUINT32_CLASS: return py::dtype::of<std::uint32_t>();
    case zxINT64_CLASS: return py::dtype::of<std::int64_t>();
    case zxUINT64_CLASS: return py::dtype::of<std::uint64_t>();
    default: throw kaphost::PluginError("kaphost: a plug-in returned an array of unknown class");
    }
}

// One input made ready for a call: the host array and whatever keeps its
// data alive (a column-major numpy array, possibly a converted copy).
struct Input {
    kaphost::ArrayPtr array;
    py::object keepAlive;
};

Input convertInput(const py::handle& value)
{
    py::module_ np = py::module_::import("numpy");
    py::array arr;
    // Plain Python numbers are doubles, as the host's own scalars are.
    if (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value))
        arr = np.attr("asarray")(value, py::dtype::of<double>());
    else
        arr = np.attr("asarray")(value);
    if (!arr.dtype().attr("isnative").cast<bool>()) arr = arr.attr("astype")(arr.dtype().attr("newbyteorder")("="));
    const zxClassID classId = classOfDtype(arr.dtype());

    std::vector<std::uint64_t> dims;
    for (py::ssize_t k = 0; k < arr.ndim(); ++k) dims.push_back(static_cast<std::uint64_t>(arr.shape(k)));
    // The host pads a scalar to 1 x 1 and a vector of n to n x 1.

    // No copy when the memory already is column-major.
    py::array columnMajor = np.attr("asfortranarray")(arr);
    Input input;
    input.array = kaphost::wrapArray(classId, dims, columnMajor.data());
    input.keepAlive = columnMajor;
    return input;
}

py::array toNumpy(kaphost::ArrayPtr array)
{
    const zxClassID classId = zxGetClassID(array.get());
    const std::vector<std::uint64_t> dims = kaphost::dimensions(array.get());
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
    py::ssize_t stride = static_cast<py::ssize_t>(kaphost::elementSize(classId));
    for (std::uint64_t d : dims) {
        shape.push_back(static_cast<py::ssize_t>(d));
        strides.push_back(stride);
        stride *= static_cast<py::ssize_t>(d);
    }
    void* data = zxGetData(array.get());
    // The capsule owns the host array and numpy frees it with the last view;
    // until the capsule exists (its construction may throw) `array` does.
    py::capsule owner(array.get(), [](void* p) { kaphost::ArrayDeleter()(static_cast<zxArray*>(p)); });
    array.release();
    return py::array(dtypeOfClass(classId), shape, strides, data, owner);
}

// A whole number from Python within [low, high], or a TypeError/ValueError
// that names the argument and the range. Booleans and floats are refused:
// pybind11's own conversion would truncate 1.5 or say only "incompatible
// function arguments".
long long boundedInteger(const py::handle& value, const char* what, long long low, long long high)
{
    const std::string range = "an integer from " + std::to_string(low) + " to " + std::to_string(high);
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
        throw py::type_error(std::string(what) + " must be " + range + ", got " + py::repr(value).cast<std::string>());
    const py::int_ number = py::reinterpret_borrow<py::int_>(value);
    if (number < py::int_(low) || number > py::int_(high))
        throw py::value_error(std::string(what) + " must be " + range + ", got " + py::repr(value).cast<std::string>());
    return number.cast<long long>();
}

// `with kaphost.threads(n)` caps the worker threads of the calls made on the
// thread that entered it, and only those: each Python thread keeps its own
// list of active contexts, and the one entered last and not yet left
// decides. A context leaves its own entry whatever order contexts are left
// in, so leaving an outer one early does not drop an inner one's cap.
class ThreadLimit {
public:
    explicit ThreadLimit(const py::object& n)
        : n_(static_cast<int>(boundedInteger(n, "kaphost.threads: the thread count n", 1, kMaxThreads)))
    {
    }
    ThreadLimit& enter()
    {
        if (owner_) throw py::value_error("kaphost.threads: this context is already active");
        active().push_back(this);
        owner_ = &active();
        return *this;
    }
    void exit(const py::args&)
    {
        if (!owner_) return;
        if (owner_ != &active())
            throw py::value_error("kaphost.threads: a context must be left on the thread that entered it");
        owner_->erase(std::find(owner_->begin(), owner_->end(), this));
        owner_ = nullptr;
    }
    int count() const { return n_; }

    // The cap in force for calls from this thread, if any.
    static std::optional<int> current()
    {
        if (active().empty()) return std::nullopt;
        return active().back()->n_;
    }

private:
    static constexpr long long kMaxThreads = std::numeric_limits<int>::max();
    static std::vector<const ThreadLimit*>& active()
    {
        thread_local std::vector<const ThreadLimit*> contexts;
        return contexts;
    }
    int n_;
    std::vector<const ThreadLimit*>* owner_ = nullptr;
};

// Runs `work` with at most `cap` worker threads (the caller's included) in
// an arena of its own, or in the shared one when there is no cap.
template <class Work>
void withThreadCap(std::optional<int> cap, Work&& work)
{
    if (!cap) {
        work();
        return;
    }
    tbb::task_arena arena(*cap);
    arena.execute(work);
}

template <class T>
std::uint64_t nonFiniteIn(const T* values, std::size_t count)
{
    // Checking a cube is a pass over all of its memory; on every core it costs
    // a small part of the unmixing that follows instead of as much again.
    constexpr std::size_t grain = std::size_t{1} << 16;
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, count, grain), std::uint64_t{0},
        [values](const tbb::blocked_range<std::size_t>& range, std::uint64_t bad) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) bad += std::isfinite(values[i]) ? 0 : 1;
            return bad;
        },
        std::plus<>(), tbb::simple_partitioner());
}

std::uint64_t countNonFinite(const py::array& values)
{
    const bool contiguous = (values.flags() & (py::array::c_style | py::array::f_style)) != 0;
    const bool native = values.dtype().attr("isnative").cast<bool>();
    const char kind = values.dtype().kind();
    const auto size = values.dtype().itemsize();
    if (!contiguous || !native || kind != 'f' || (size != 4 && size != 8))
        throw py::type_error("kaphost.count_nonfinite: expects a contiguous float32 or float64 array in native "
                             "byte order");
    const auto count = static_cast<std::size_t>(values.size());
    const std::optional<int> cap = ThreadLimit::current();
    std::uint64_t bad = 0;
    py::gil_scoped_release unlocked;
    withThreadCap(cap, [&] {
        bad = size == 8 ? nonFiniteIn(static_cast<const double*>(values.data()), count)
                        : nonFiniteIn(static_cast<const float*>(values.data()), count);
    });
    return bad;
}

// How often the waiting thread looks for a Ctrl-C, and the least time
// between two progress callbacks.
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::chrono::milliseconds kProgressInterval{250};

// Waits for a call running on a host call thread, with the GIL released
// but for short looks: for a pending signal (Ctrl-C raises
// KeyboardInterrupt here, on the thread that holds the signal handlers) and,
// every kProgressInterval, for news for the progress callback. Whatever is
// raised on this thread asks the call to stop and waits for it to end
// before it propagates, so that no plug-in work outlives the Python call.
class CallWatch {
public:
    CallWatch(kaphost::PendingCall& pending, kaphost::CallControl& control, py::object progress)
        : pending_(pending), control_(control), progress_(std::move(progress))
    {
    }

    std::vector<kaphost::ArrayPtr> outputs()
    {
        try {
            watch();
        } catch (...) {
            control_.requestStop();
            py::gil_scoped_release unlocked;
            pending_.wait();
            throw;
        }
        std::vector<kaphost::ArrayPtr> outputs;
        try {
            py::gil_scoped_release unlocked;
            outputs = pending_.take();
        } catch (const kaphost::Interrupted&) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        showProgress();
        return outputs;
    }

private:
    void watch()
    {
        auto lastShown = std::chrono::steady_clock::now();
        for (;;) {
            bool ended = false;
            {
                py::gil_scoped_release unlocked;
                ended = pending_.waitFor(kPollInterval);
            }
            if (ended) return;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown >= kProgressInterval) {
                showProgress();
                lastShown = now;
            }
        }
    }

    // Calls the callback with the latest count, if it is news.
    void showProgress()
    {
        if (progress_.is_none()) return;
        const std::optional<kaphost::CallControl::Progress> now = control_.progress();
        if (!now || (shown_ && shown_->done == now->done && shown_->total == now->total)) return;
        shown_ = now;
        progress_(now->done, now->total);
    }

    kaphost::PendingCall& pending_;
    kaphost::CallControl& control_;
    py::object progress_;
    std::optional<kaphost::CallControl::Progress> shown_;
};

// The keyword arguments of a call: nout, progress and, for calls per
// column, split (the 0-based positions of the inputs split by column).
struct CallOptions {
    int nout = 1;
    py::object progress = py::none();
    std::vector<bool> perColumn;
};

CallOptions callOptions(const py::kwargs& kwargs, std::size_t inputCount, bool perColumn)
{
    CallOptions options;
    options.perColumn.assign(inputCount, false);
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        if (key == "nout") {
            options.nout = static_cast<int>(
                boundedInteger(item.second, "kaphost: nout", perColumn ? 1 : 0, kaphost::Plugin::kOutputSlots));
        } else if (key == "progress") {
            options.progress = py::reinterpret_borrow<py::object>(item.second);
            if (!options.progress.is_none() && !PyCallable_Check(options.progress.ptr()))
                throw py::type_error("kaphost: progress must be callable(done, total) or None, got " +
                                     py::str(py::type::of(options.progress).attr("__name__")).cast<std::string>());
        } else if (key == "split" && perColumn) {
            for (auto position : item.second) {
                const long long k =
                    boundedInteger(position, "kaphost: a split position", 0, static_cast<long long>(inputCount) - 1);
                options.perColumn[static_cast<std::size_t>(k)] = true;
            }
        } else {
            throw py::type_error("kaphost: unexpected keyword argument '" + key + "'");
        }
    }
    return options;
}

class PyPlugin {
public:
    explicit PyPlugin(const std::string& name) : plugin_(std::make_shared<kaphost::Plugin>(name)) {}

    py::tuple call(const py::args& args, const py::kwargs& kwargs) const
    {
        const CallOptions options = callOptions(kwargs, args.size(), false);
        return run(args, options, [&](const std::vector<const zxArray*>& handles, kaphost::CallControl* control) {
            return plugin_->call(handles, options.nout, control);
        });
    }

    // One call per column of the split inputs; see Plugin::callEachColumn.
    py::tuple eachColumn(const py::args& args, const py::kwargs& kwargs) const
    {
        const CallOptions options = callOptions(kwargs, args.size(), true);
        return run(args, options, [&](const std::vector<const zxArray*>& handles, kaphost::CallControl* control) {
            return plugin_->callEachColumn(handles, options.perColumn, options.nout, control);
        });
    }

    const std::string& path() const { return plugin_->path(); }
    const std::string& name() const { return plugin_->name(); }

private:
    // Converts the inputs and runs invoke(handles, control) on a host call
    // thread while this thread watches it; the outputs come back as numpy
    // arrays.
    template <class Invoke>
    static py::tuple run(const py::args& args, const CallOptions& options, Invoke&& invoke)
    {
        std::vector<Input> inputs;
        std::vector<const zxArray*> handles;
        for (std::size_t k = 0; k < args.size(); ++k) {
            inputs.push_back(convertInput(args[k]));
            handles.push_back(inputs.back().array.get());
        }
        const std::optional<int> cap = ThreadLimit::current();
        kaphost::CallControl control;
        // The cap is this thread's; the call thread takes it on.
        kaphost::PendingCall pending = kaphost::startOnCallThread([&] {
            std::vector<kaphost::ArrayPtr> outputs;
            withThreadCap(cap, [&] { outputs = invoke(handles, &control); });
            return outputs;
        });
        std::vector<kaphost::ArrayPtr> outputs = CallWatch(pending, control, options.progress).outputs();
        py::tuple result(outputs.size());
        for (std::size_t k = 0; k < outputs.size(); ++k) result[k] = toNumpy(std::move(outputs[k]));
        return result;
    }

    std::shared_ptr<kaphost::Plugin> plugin_;
};

} // namespace

PYBIND11_MODULE(kaphost, m)
{
    m.doc() = "Host runtime for the hyperspectral plug-ins: load a plug-in and call it with numpy arrays.";

    py::register_exception<kaphost::PluginError>(m, "PluginError", PyExc_RuntimeError);

    py::class_<PyPlugin>(m, "Plugin", "A loaded plug-in; call it with its inputs and nout=<number of outputs>.")
        .def("__call__", &PyPlugin::call)
        .def("each_column", &PyPlugin::eachColumn,
             "each_column(*inputs, split=(k, ...), nout=1, progress=None): one call per column of the inputs at "
             "positions k (0-based), each getting that column as a rows x 1 array and the other inputs whole, from "
             "worker threads; output k gathers column j from call j. Only for plug-ins whose calls are "
             "independent. progress(done, total) counts columns.")
        .def_property_readonly("path", &PyPlugin::path)
        .def_property_readonly("name", &PyPlugin::name)
        .def("__repr__", [](const PyPlugin& p) { return "<kaphost.Plugin '" + p.name() + "' from " + p.path() + ">"; });

    m.def(
        "load", [](const std::string& name) { return PyPlugin(name); }, py::arg("name"),
        "Load a plug-in by bare name (searched in $KAPHOST_PLUGIN_PATH, the installed plug-in folder, then the "
        "build's plug-in folder) or by path to a .so file.");
    m.def("find", &kaphost::findPlugin, py::arg("name"), "The path that load(name) would open.");
    m.def("search_path", &kaphost::pluginSearchPath, "The folders searched for a bare plug-in name, in order.");

    py::class_<ThreadLimit>(m, "threads",
                            "with kaphost.threads(n): caps the worker threads of the parallel plug-ins at n for the "
                            "calls made on this Python thread while the context is active (other threads keep "
                            "their own caps).")
        .def(py::init<const py::object&>(), py::arg("n"))
        .def("__enter__", &ThreadLimit::enter, py::return_value_policy::reference)
        .def("__exit__", &ThreadLimit::exit)
        .def_property_readonly("n", &ThreadLimit::count);

    m.def("count_nonfinite", &countNonFinite, py::arg("values"),
          "NaN and infinite elements of a contiguous float32 or float64 array, counted on all permitted threads.");
    m.def("live_array_count", &kaphost::liveArrayCount, "Host arrays alive in the process (for leak checks).");
    m.attr("HOST_API_RELEASE") = kaphost::hostApiRelease();
}
