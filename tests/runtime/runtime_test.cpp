// The host runtime: array records, plug-in loading and the ownership of
// everything a plug-in creates.
#include "host_arrays.h"
#include "kaphost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Also serves as the exact string findPlugin must return, so it has to stay spelled as directory,
// slash, name and ".so".
const std::string kProbe = std::string(KAP_TEST_PLUGIN_DIR) + "/kaphost_probe.so";
const std::string kProbeOld = std::string(KAP_TEST_PLUGIN_DIR) + "/kaphost_probe_old.so";

// Loads the probe afresh for each call and drops it on return, so the arrays handed back outlive
// the Plugin object that produced them. extra is passed as input 2 only when it is given; modes
// that read inputs[1] need it.
std::vector<kaphost::ArrayPtr> callProbe(double mode, const zxArray* extra = nullptr, int nout = 1)
{
    kaphost::Plugin probe(kProbe);
    auto modeArray = kaphost::makeScalar(mode);
    std::vector<const zxArray*> inputs = {modeArray.get()};
    if (extra) inputs.push_back(extra);
    return probe.call(inputs, nout);
}

TEST(RuntimeArrays, ShapesArePaddedAndCountsMultiply)
{
    auto scalar = kaphost::createArray(zxSINGLE_CLASS, {});
    EXPECT_EQ(kaphost::dimensions(scalar.get()), (std::vector<std::uint64_t>{1, 1}));
    auto column = kaphost::createArray(zxINT16_CLASS, {5});
    EXPECT_EQ(zxGetM(column.get()), 5u);
    EXPECT_EQ(zxGetN(column.get()), 1u);
    auto cube = kaphost::createArray(zxDOUBLE_CLASS, {2, 3, 4, 5});
    // zxGetN folds every dimension after the first: 3 * 4 * 5 = 60, and with the 2 rows that makes
    // 120 elements.
    EXPECT_EQ(zxGetN(cube.get()), 60u);
    EXPECT_EQ(zxGetNumberOfElements(cube.get()), 120u);
    auto matrix = kaphost::createArray(zxDOUBLE_CLASS, {2, 3});
    EXPECT_EQ(zxGetDimensions(matrix.get())[2], 1u) << "the third entry is always readable";
    auto empty = kaphost::createArray(zxDOUBLE_CLASS, {0, 4});
    EXPECT_EQ(zxGetNumberOfElements(empty.get()), 0u);
    // An empty array still has a data pointer and reads as scalar 0, so a plug-in can query it
    // without a special case.
    EXPECT_NE(zxGetData(empty.get()), nullptr);
    EXPECT_EQ(zxGetScalar(empty.get()), 0.0);
    // 2^40 * 2^40 is 2^80, which wraps to 0 in 64 bits; an unchecked product would pass for an
    // empty array.
    EXPECT_THROW(kaphost::createArray(zxDOUBLE_CLASS, {1ull << 40, 1ull << 40}), std::length_error);
}

TEST(RuntimeArrays, NewArraysAreZeroedAndAlignedAtEverySize)
{
    // Small arrays come from the heap, large ones from pages of their own.
    for (std::uint64_t count : {1ull, 1000ull, 131072ull, 3000000ull}) {
        SCOPED_TRACE(count);
        for (int round = 0; round < 2; ++round) { // the second round reuses freed storage
            auto array = kaphost::createArray(zxDOUBLE_CLASS, {count});
            const auto* data = static_cast<const double*>(zxGetData(array.get()));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u);
            std::uint64_t nonZero = 0;
            for (std::uint64_t i = 0; i < count; ++i) nonZero += data[i] != 0.0;
            EXPECT_EQ(nonZero, 0u);
            auto* writable = static_cast<double*>(zxGetData(array.get()));
            // Dirties the storage before it is freed. If the second round got the same block back
            // uncleared, its count of non-zero values would show it.
            for (std::uint64_t i = 0; i < count; ++i) writable[i] = 1.5;
        }
    }
}

TEST(RuntimeArrays, DuplicateCopiesClassShapeAndContents)
{
    // The middle dimension of 1 must survive the copy, and the -2 shows that signed contents do.
    auto source = kaphost::makeArray<std::int32_t>({2, 1, 2}, {1, -2, 3, 4});
    kaphost::ArrayPtr copy(zxDuplicateArray(source.get()));
    EXPECT_EQ(zxGetClassID(copy.get()), zxINT32_CLASS);
    EXPECT_EQ(kaphost::dimensions(copy.get()), (std::vector<std::uint64_t>{2, 1, 2}));
    EXPECT_EQ(kaphost::values<std::int32_t>(copy.get()), (std::vector<std::int32_t>{1, -2, 3, 4}));
    EXPECT_NE(zxGetData(copy.get()), zxGetData(source.get()));
    EXPECT_EQ(zxGetScalar(copy.get()), 1.0);
}

TEST(RuntimePlugins, OutputsBeyondNoutAndFailuresLeakNothing)
{
    // Counts are compared with this starting value, not with zero, so arrays alive elsewhere do
    // not matter. The inner block ends the life of the inputs, the outputs and the plug-in before
    // the second count.
    const long before = kaphost::liveArrayCount();
    {
        auto input = kaphost::makeScalar(7.0);
        kaphost::Plugin probe(kProbe);
        auto mode = kaphost::makeScalar(0.0);
        // Echo fills three slots; only one is asked for, the others are freed.
        auto outs = probe.call({mode.get(), input.get(), input.get(), input.get()}, 1);
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(zxGetScalar(outs[0].get()), 7.0);
    }
    EXPECT_EQ(kaphost::liveArrayCount(), before);

    try {
        // Mode 1 stores only one of its three arrays in a slot. The other two can be freed only if
        // the host keeps its own record of what a call creates.
        callProbe(1);
        FAIL() << "the probe should have failed";
    } catch (const kaphost::PluginError& e) {
        EXPECT_STREQ(e.what(), "probe: asked to fail");
    }
    EXPECT_EQ(kaphost::liveArrayCount(), before) << "arrays created before the throw must be freed";
}

TEST(RuntimePlugins, MisbehavingPluginsAreReported)
{
    // One way of breaking the calling rules, the number of outputs asked for, and a fragment the
    // error text must contain.
    struct Case {
        double mode;
        int nout;
        std::string message;
    };
    const Case cases[] = {
        {2, 1, "kaphost_probe: unknown exception"},
        {4, 1, "did not create output 1"},
        {5, 1, "stored an array it did not create as output 1"},
        {6, 2, "stored one array in two output slots"},
    };
    // Mode 5 hands this array back as its output. The test still owns it, so accepting it would
    // give one array two owners; mode 6 does the same with two output slots.
    auto input = kaphost::makeScalar(1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        try {
            callProbe(c.mode, input.get(), c.nout);
            ADD_FAILURE() << "no error";
        } catch (const kaphost::PluginError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(RuntimePlugins, ReleaseMismatchIsRefusedNamingBothCodes)
{
    // The constructor itself must throw, before any call is made. FAIL returns from the test and
    // throws nothing, so the handler below sees only the host's error.
    try {
        kaphost::Plugin old(kProbeOld);
        FAIL() << "loaded a plug-in built for another release";
    } catch (const kaphost::PluginError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("kaphost_probe_old"), std::string::npos) << message;
        EXPECT_NE(message.find("0x00010000"), std::string::npos) << message;
        // The host's code is formatted at run time, so the test holds for whatever release the
        // host reports. "0x" and eight digits with the terminator take 11 of the 16 bytes.
        char host[16];
        std::snprintf(host, sizeof host, "0x%08X", static_cast<unsigned>(kaphost::hostApiRelease()));
        EXPECT_NE(message.find(host), std::string::npos) << message;
    }
}

TEST(RuntimePlugins, SearchPathOrderAndBadNames)
{
    ::setenv("KAPHOST_PLUGIN_PATH", (std::string("/nonexistent:") + KAP_TEST_PLUGIN_DIR).c_str(), 1);
    // The missing first directory is passed over and the search goes on to the next one; the bare
    // name gains its ".so" suffix.
    EXPECT_EQ(kaphost::findPlugin("kaphost_probe"), kProbe);
    EXPECT_EQ(kaphost::pluginSearchPath().front(), "/nonexistent");
    EXPECT_THROW(kaphost::findPlugin("no_such_plugin"), kaphost::PluginError);
    // A relative path with a space in it and an absolute path to a missing file both end in the
    // same error type as an unknown name.
    EXPECT_THROW(kaphost::findPlugin("../etc/passwd x"), kaphost::PluginError);
    EXPECT_THROW(kaphost::findPlugin("/nonexistent/probe.so"), kaphost::PluginError);
}

} // namespace
