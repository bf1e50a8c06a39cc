// Loading plug-ins, checking the release they were built for, and running
// kapFunction with the host owning every array the plug-in creates.
#include "call_channel.h"
#include "host_array.h"
#include "kaphost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <sstream>

#ifndef KAPHOST_BUILD_PLUGIN_DIR
#error "KAPHOST_BUILD_PLUGIN_DIR must name the build's plug-in folder"
#endif

namespace kaphost {

namespace {

// The message of the exception that a stopped plug-in leaves with.
constexpr const char* kInterruptedMessage = "interrupted";

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string hex(std::int32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

bool isBareName(const std::string& name)
{
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// The plug-in folder of an installed copy: kaphost/plugins beside the
// library that holds this code, wherever the package was installed.
std::string installedPluginDir()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&installedPluginDir), &info) == 0 || !info.dli_fname) return {};
    // The loader names the library as its run path spelled it ("lib/python3/../../libkaphost.so").
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(info.dli_fname, nullptr), &std::free);
    const std::string library = resolved ? resolved.get() : info.dli_fname;
    const std::size_t slash = library.find_last_of('/');
    if (slash == std::string::npos) return {};
    return library.substr(0, slash) + "/kaphost/plugins";
}

} // namespace

std::int32_t hostApiRelease() { return KAP_HOST_API_RELEASE; }
std::int32_t hostApiFlags() { return KAP_REQUIRED_API_FLAGS; }

std::vector<std::string> pluginSearchPath()
{
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("KAPHOST_PLUGIN_PATH")) {
        std::stringstream list(env);
        std::string dir;
        while (std::getline(list, dir, ':'))
            if (!dir.empty()) dirs.push_back(dir);
    }
    // Where the install agent puts the plug-ins by default, so that an
    // installed package is found without any setting.
    if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/.tabrel/plugins");
    if (std::string installed = installedPluginDir(); !installed.empty()) dirs.push_back(installed);
    dirs.push_back(KAPHOST_BUILD_PLUGIN_DIR);
    return dirs;
}

namespace {

// The name with its control characters spelled out, so that a refusal shows
// exactly what was asked for.
std::string printable(const std::string& text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    return shown;
}

} // namespace

void LibraryCloser::operator()(void* handle) const noexcept { ::dlclose(handle); }

std::string findPlugin(const std::string& nameOrPath)
{
    if (nameOrPath.find('\0') != std::string::npos)
        throw PluginError("kaphost: '" + printable(nameOrPath) + "' holds a NUL byte; a plug-in name or path cannot");
    const bool isPath = nameOrPath.find('/') != std::string::npos ||
                        (nameOrPath.size() > 3 && nameOrPath.compare(nameOrPath.size() - 3, 3, ".so") == 0);
    if (isPath) {
        if (!isRegularFile(nameOrPath)) throw PluginError("kaphost: no plug-in file '" + nameOrPath + "'");
        return nameOrPath;
    }
    if (!isBareName(nameOrPath))
        throw PluginError("kaphost: '" + nameOrPath +
                          "' is not a plug-in name (letters, digits, '_' and '-' only) nor a path to a .so file");
    std::string searched;
    for (const std::string& dir : pluginSearchPath()) {
        const std::string candidate = dir + "/" + nameOrPath + ".so";
        if (isRegularFile(candidate)) return candidate;
        searched += "\n  " + dir;
    }
    throw PluginError("kaphost: no plug-in named '" + nameOrPath + "' in:" + searched);
}

Plugin::Plugin(const std::string& nameOrPath) : path_(findPlugin(nameOrPath))
{
    const std::size_t slash = path_.find_last_of('/');
    name_ = path_.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name_.size() > 3 && name_.compare(name_.size() - 3, 3, ".so") == 0) name_.resize(name_.size() - 3);

    // Never unmapped: a plug-in's code and the runtimes it brings along (the
    // OpenMP runtime under the BLAS, TBB's thread-local slots) leave
    // thread-specific data with destructors in worker threads that outlive
    // the handle; unmapping them would leave those threads pointing at
    // nothing when they end.
    library_.reset(::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!library_) {
        const char* why = ::dlerror();
        throw PluginError("kaphost: cannot load plug-in '" + path_ + "': " + (why ? why : "unknown error"));
    }
    // A refused plug-in is closed again by library_ as the exception leaves.
    auto fail = [](const std::string& message) { throw PluginError(message); };
    auto version = reinterpret_cast<kapfilerequiredapiversionPtr>(::dlsym(library_.get(), "kapfilerequiredapiversion"));
    entry_ = reinterpret_cast<kapFunctionPtr>(::dlsym(library_.get(), "kapFunction"));
    if (!version) fail("kaphost: plug-in '" + name_ + "' (" + path_ + ") exports no kapfilerequiredapiversion");
    if (!entry_) fail("kaphost: plug-in '" + name_ + "' (" + path_ + ") exports no kapFunction");

    std::int32_t release = 0;
    std::int32_t flags = 0;
    version(&release, &flags);
    if (release != hostApiRelease() || flags != hostApiFlags())
        fail("kaphost: plug-in '" + name_ + "' requires host API release " + hex(release) + " with flags " +
             hex(flags) + ", but this host provides release " + hex(hostApiRelease()) + " with flags " +
             hex(hostApiFlags()));
}

std::vector<ArrayPtr> Plugin::call(const std::vector<const zxArray*>& inputs, int nout, CallControl* control) const
{
    if (nout < 0 || nout > kOutputSlots)
        throw std::invalid_argument("kaphost: nout must be from 0 to " + std::to_string(kOutputSlots) + ", got " +
                                    std::to_string(nout));
    zxArray* slots[kOutputSlots] = {};
    detail::CallArena arena; // frees whatever is not claimed below, on every way out
    try {
        detail::CallScope scope(control);
        entry_(nout, slots, static_cast<int>(inputs.size()), const_cast<const zxArray**>(inputs.data()));
    } catch (const std::exception& e) {
        // Only a stop that was asked for counts as one.
        if (control && control->stopRequested() && std::strcmp(e.what(), kInterruptedMessage) == 0)
            throw Interrupted(name_ + ": " + kInterruptedMessage);
        throw PluginError(e.what());
    } catch (...) {
        throw PluginError(name_ + ": unknown exception");
    }
    std::vector<ArrayPtr> outputs;
    std::set<const zxArray*> claimed;
    for (int k = 0; k < nout; ++k) {
        if (!slots[k])
            throw PluginError("kaphost: plug-in '" + name_ + "' did not create output " + std::to_string(k + 1));
        if (!claimed.insert(slots[k]).second)
            throw PluginError("kaphost: plug-in '" + name_ + "' stored one array in two output slots");
        std::unique_ptr<zxArray> owned = arena.release(slots[k]);
        if (!owned)
            throw PluginError("kaphost: plug-in '" + name_ + "' stored an array it did not create as output " +
                              std::to_string(k + 1));
        outputs.emplace_back(owned.release());
    }
    return outputs;
}

} // namespace kaphost
