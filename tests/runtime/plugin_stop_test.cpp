// Every plug-in honours a stop: asked before the call starts, the call ends
// Interrupted at its first check, with nothing left behind, and the next
// call gives the bits of one that was never stopped; asked while a call is
// inside one long pixel (hundreds of endmembers), the call ends there rather
// than after the pixel. Every plug-in also keeps to the output slots its
// caller offers.
#include "host_arrays.h"
#include "kaphost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PluginCase {
    std::string plugin;
    int nout;
    // The inputs of a small call, owned by the vector.
    std::function<std::vector<kaphost::ArrayPtr>()> inputs;
};

std::vector<double> uniform(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(0.2, 1.0);
    std::vector<double> values(count);
    for (double& v : values) v = value(random);
    return values;
}

std::vector<kaphost::ArrayPtr> fclsInputs()
{
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({20, 4}, uniform(80, 1)));
    in.push_back(kaphost::makeArray<double>({20, 500}, uniform(10000, 2)));
    return in;
}

std::vector<kaphost::ArrayPtr> nclsInputs()
{
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({2, 2}, {2, 1, 1, 2}));
    in.push_back(kaphost::makeArray<double>({2, 1}, {1, 3}));
    in.push_back(kaphost::makeScalar(1e-9));
    return in;
}

std::vector<kaphost::ArrayPtr> slicInputs()
{
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({12, 15}, uniform(180, 3)));
    in.push_back(kaphost::makeScalar(9));
    in.push_back(kaphost::makeScalar(4));
    in.push_back(kaphost::makeArray<double>({12, 15, 3}, uniform(540, 4)));
    return in;
}

std::vector<kaphost::ArrayPtr> ngmeetInputs()
{
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({10, 10, 6}, uniform(600, 5)));
    for (double scalar : {2.0, 2.0, 2.0, 2.0, 2.0, 18.0, 0.1, 7.0, 0.56}) in.push_back(kaphost::makeScalar(scalar));
    return in;
}

std::vector<kaphost::ArrayPtr> minvolInputs()
{
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({20, 500}, uniform(10000, 6)));
    in.push_back(kaphost::makeScalar(3));
    return in;
}

std::vector<kaphost::ArrayPtr> sunsalInputs()
{
    std::vector<kaphost::ArrayPtr> in = fclsInputs();
    in.push_back(kaphost::makeScalar(0.01));
    return in;
}

const PluginCase kCases[] = {
    {"fcls_unmix", 1, fclsInputs}, {"fcls_exact", 2, fclsInputs},   {"fcls_elimination", 1, fclsInputs},
    {"ncls_unmix", 1, nclsInputs}, {"slic_segment", 2, slicInputs}, {"ngmeet_denoise", 1, ngmeetInputs},
    {"minvol_endmembers", 2, minvolInputs}, {"sunsal_unmix", 2, sunsalInputs}, {"spectral_match", 3, fclsInputs},
};

// One pixel of 180 bands against 498 endmembers, more than the bands: the
// elimination rule drops them one at a time, a second or more of solves.
constexpr std::uint64_t kLongBands = 180;
constexpr std::uint64_t kLongEndmembers = 498;

std::vector<kaphost::ArrayPtr> longFclsInputs()
{
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({kLongBands, kLongEndmembers}, uniform(kLongBands * kLongEndmembers, 6)));
    in.push_back(kaphost::makeArray<double>({kLongBands, 1}, uniform(kLongBands, 7)));
    return in;
}

// The Gram matrix and projection of a pixel for the one-pixel solver, from
// more bands than endmembers: hundreds of them stay in use, and the passive
// solves grow to their count.
std::vector<kaphost::ArrayPtr> longNclsInputs()
{
    constexpr std::uint64_t bands = 600;
    const std::vector<double> E = uniform(bands * kLongEndmembers, 6);
    std::vector<double> y(bands, 0.0);
    const std::vector<double> weights = uniform(kLongEndmembers, 7);
    for (std::uint64_t i = 0; i < kLongEndmembers; ++i)
        for (std::uint64_t l = 0; l < bands; ++l) y[l] += E[l + i * bands] * weights[i] / kLongEndmembers;
    std::vector<double> gram(kLongEndmembers * kLongEndmembers);
    std::vector<double> projection(kLongEndmembers);
    for (std::uint64_t i = 0; i < kLongEndmembers; ++i) {
        for (std::uint64_t k = 0; k < kLongEndmembers; ++k) {
            double sum = 0.0;
            for (std::uint64_t l = 0; l < bands; ++l) sum += E[l + i * bands] * E[l + k * bands];
            gram[i + k * kLongEndmembers] = sum;
        }
        double sum = 0.0;
        for (std::uint64_t l = 0; l < bands; ++l) sum += E[l + i * bands] * y[l];
        projection[i] = sum;
    }
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({kLongEndmembers, kLongEndmembers}, gram));
    in.push_back(kaphost::makeArray<double>({kLongEndmembers, 1}, projection));
    in.push_back(kaphost::makeScalar(1e-12));
    return in;
}

// One block of pixels held to a tolerance it cannot meet: a million
// iterations, of milliseconds each.
std::vector<kaphost::ArrayPtr> longSunsalInputs()
{
    std::vector<kaphost::ArrayPtr> in;
    in.push_back(kaphost::makeArray<double>({kLongBands, kLongEndmembers}, uniform(kLongBands * kLongEndmembers, 6)));
    in.push_back(kaphost::makeArray<double>({kLongBands, 64}, uniform(kLongBands * 64, 7)));
    for (double scalar : {0.01, 0.0, 1e-300, 1e6}) in.push_back(kaphost::makeScalar(scalar));
    return in;
}

const PluginCase kLongCases[] = {
    {"fcls_unmix", 1, longFclsInputs},
    {"fcls_exact", 2, longFclsInputs},
    {"fcls_elimination", 1, longFclsInputs},
    {"ncls_unmix", 1, longNclsInputs},
    {"sunsal_unmix", 2, longSunsalInputs},
};

std::vector<const zxArray*> handles(const std::vector<kaphost::ArrayPtr>& arrays)
{
    std::vector<const zxArray*> out;
    for (const auto& a : arrays) out.push_back(a.get());
    return out;
}

std::vector<std::vector<double>> contents(const std::vector<kaphost::ArrayPtr>& outputs)
{
    std::vector<std::vector<double>> out;
    for (const auto& a : outputs) out.push_back(kaphost::values<double>(a.get()));
    return out;
}

TEST(PluginStop, AStopBeforeTheStartEndsTheCallAndLeavesNothing)
{
    for (const PluginCase& c : kCases) {
        SCOPED_TRACE(c.plugin);
        kaphost::Plugin plugin(c.plugin);
        const auto inputs = c.inputs();
        const auto reference = contents(plugin.call(handles(inputs), c.nout));
        const long before = kaphost::liveArrayCount();

        kaphost::CallControl stopped;
        stopped.requestStop();
        EXPECT_THROW(plugin.call(handles(inputs), c.nout, &stopped), kaphost::Interrupted);
        EXPECT_EQ(kaphost::liveArrayCount(), before);

        kaphost::CallControl control;
        EXPECT_EQ(contents(plugin.call(handles(inputs), c.nout, &control)), reference);
        ASSERT_TRUE(control.progress());
        EXPECT_EQ(control.progress()->done, control.progress()->total);
    }
}

TEST(PluginStop, AStopInsideOneLongPixelEndsTheCall)
{
    for (const PluginCase& c : kLongCases) {
        SCOPED_TRACE(c.plugin);
        kaphost::Plugin plugin(c.plugin);
        const auto inputs = c.inputs();
        const long before = kaphost::liveArrayCount();
        kaphost::CallControl control;
        // The stop comes once the call has started its pixel; a call that
        // looked only between pixels would finish it and return.
        std::thread stopper([&control] {
            while (!control.progress()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            control.requestStop();
        });
        EXPECT_THROW(plugin.call(handles(inputs), c.nout, &control), kaphost::Interrupted);
        stopper.join();
        EXPECT_EQ(kaphost::liveArrayCount(), before);
    }
}

// This host offers every slot whatever the count; another may offer only
// slot 0 (always there) and the count asked for. A plug-in's entry called
// directly with exactly those slots, and a marker in the next one, shows
// whether it writes past them.
TEST(PluginOutputs, OnlySlotZeroAndTheSlotsAskedForAreWritten)
{
    static char markerSpot;
    zxArray* const marker = reinterpret_cast<zxArray*>(&markerSpot);
    for (const PluginCase& c : kCases) {
        SCOPED_TRACE(c.plugin);
        const std::unique_ptr<void, kaphost::LibraryCloser> library(
            ::dlopen(kaphost::findPlugin(c.plugin).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
        ASSERT_TRUE(library) << ::dlerror();
        const auto entry = reinterpret_cast<kapFunctionPtr>(::dlsym(library.get(), "kapFunction"));
        ASSERT_TRUE(entry);
        const auto inputs = c.inputs();
        auto in = handles(inputs);
        for (int count = 0; count < c.nout; ++count) {
            SCOPED_TRACE(count);
            zxArray* slots[kaphost::Plugin::kOutputSlots] = {};
            slots[count == 0 ? 1 : count] = marker;
            entry(count, slots, static_cast<int>(in.size()), in.data());
            for (int k = 0; k < std::max(count, 1); ++k) {
                const kaphost::ArrayPtr owned(slots[k]);
                EXPECT_TRUE(owned);
            }
            EXPECT_EQ(slots[count == 0 ? 1 : count], marker);
        }
    }
}

} // namespace
