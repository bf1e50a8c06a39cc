// Plug-ins built with the progress and stop channel, loaded into a host
// runtime built without it: they find the channel missing and run as before.
#include "host_arrays.h"
#include "kaphost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace {

// How many copies of the host runtime the process holds.
int runtimeCopies()
{
    int copies = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* count) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.size() >= 13 && name.compare(name.size() - 13, 13, "libkaphost.so") == 0)
                ++*static_cast<int*>(count);
            return 0;
        },
        &copies);
    return copies;
}

TEST(WithoutChannel, TheHostLacksTheChannel)
{
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "kapCallCurrent"), nullptr);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "kapCallStopRequested"), nullptr);
}

TEST(WithoutChannel, PluginsWithTheChannelLoadAndRun)
{
    kaphost::Plugin probe(std::string(KAP_TEST_PLUGIN_DIR) + "/kaphost_probe.so");
    auto mode = kaphost::makeScalar(20);
    auto steps = kaphost::makeScalar(4);
    auto milliseconds = kaphost::makeScalar(0);
    kaphost::CallControl control;
    auto outs = probe.call({mode.get(), steps.get(), milliseconds.get()}, 1, &control);
    EXPECT_EQ(zxGetScalar(outs[0].get()), 4.0);
    EXPECT_FALSE(control.progress());

    // Two pure endmembers and their half-and-half mixture.
    kaphost::Plugin fcls("fcls_unmix");
    auto endmembers = kaphost::makeArray<double>({2, 2}, {1, 0, 0, 1});
    auto pixels = kaphost::makeArray<double>({2, 3}, {1, 0, 0, 1, 0.5, 0.5});
    auto abundances = fcls.call({endmembers.get(), pixels.get()}, 1, &control);
    EXPECT_EQ(kaphost::values<double>(abundances[0].get()), (std::vector<double>{1, 0, 0, 1, 0.5, 0.5}));
    EXPECT_FALSE(control.progress());
    EXPECT_EQ(runtimeCopies(), 1) << "the plug-ins must use this host, not load the other runtime";
}

} // namespace
