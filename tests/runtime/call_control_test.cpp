// The progress and stop channel from the host's side: what a caller sees of
// a running call, and how a stopped call ends.
#include "host_arrays.h"
#include "kaphost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kProbeDir = KAP_TEST_PLUGIN_DIR;

using Progress = kaphost::CallControl::Progress;

// The probe's "work" mode: `steps` steps of `milliseconds` each.
struct Work {
    kaphost::ArrayPtr mode = kaphost::makeScalar(20);
    kaphost::ArrayPtr steps;
    kaphost::ArrayPtr milliseconds;
    Work(double stepCount, double stepMilliseconds)
        : steps(kaphost::makeScalar(stepCount)), milliseconds(kaphost::makeScalar(stepMilliseconds))
    {
    }
    std::vector<const zxArray*> inputs() const { return {mode.get(), steps.get(), milliseconds.get()}; }
};

TEST(CallControl, KeepsTheLargestReportWhateverTheOrder)
{
    struct Case {
        std::vector<Progress> reports;
        Progress seen;
    };
    const Case cases[] = {
        {{{0, 10}, {4, 10}, {10, 10}}, {10, 10}},
        {{{0, 10}, {7, 10}, {3, 10}}, {7, 10}}, // a late report from a slower worker
        {{{0, 0}}, {0, 0}},
    };
    for (const Case& c : cases) {
        kaphost::CallControl control;
        EXPECT_FALSE(control.progress());
        for (const Progress& r : c.reports) control.report(r.done, r.total);
        ASSERT_TRUE(control.progress());
        EXPECT_EQ(control.progress()->done, c.seen.done);
        EXPECT_EQ(control.progress()->total, c.seen.total);
    }
}

TEST(CallControl, ReportsReachTheCallersControlOnly)
{
    kaphost::Plugin probe(kProbeDir + "/kaphost_probe.so");
    const Work work(5, 0);
    kaphost::CallControl control;
    auto outs = probe.call(work.inputs(), 1, &control);
    EXPECT_EQ(zxGetScalar(outs[0].get()), 5.0);
    ASSERT_TRUE(control.progress());
    EXPECT_EQ(control.progress()->done, 5u);
    EXPECT_EQ(control.progress()->total, 5u);
    // Without a control nobody listens, and the call runs all the same.
    EXPECT_EQ(zxGetScalar(probe.call(work.inputs(), 1)[0].get()), 5.0);
}

TEST(CallControl, PluginsWithoutTheChannelRunAndReportNothing)
{
    kaphost::Plugin plain(kProbeDir + "/kaphost_probe_plain.so");
    const Work work(3, 0);
    kaphost::CallControl control;
    auto pending = plain.start(work.inputs(), 1, &control);
    auto outs = pending.take();
    EXPECT_EQ(zxGetScalar(outs[0].get()), 3.0);
    EXPECT_FALSE(control.progress());
}

TEST(CallControl, AStoppedCallEndsInterruptedAndFreesItsOutputs)
{
    kaphost::Plugin probe(kProbeDir + "/kaphost_probe.so");
    const long before = kaphost::liveArrayCount();
    {
        // A stop asked for before the call starts ends it at its first check.
        const Work work(1, 0);
        kaphost::CallControl control;
        control.requestStop();
        EXPECT_THROW(probe.call(work.inputs(), 1, &control), kaphost::Interrupted);
    }
    {
        // A stop asked for from another thread while the call runs; it
        // would take a thousand seconds otherwise.
        const Work work(1e6, 1);
        kaphost::CallControl control;
        auto pending = probe.start(work.inputs(), 1, &control);
        while (!control.progress() || control.progress()->done == 0) std::this_thread::yield();
        control.requestStop();
        EXPECT_THROW(pending.take(), kaphost::Interrupted);
    }
    EXPECT_EQ(kaphost::liveArrayCount(), before);
}

TEST(CallControl, OnlyAStopAskedForIsAnInterruption)
{
    kaphost::Plugin probe(kProbeDir + "/kaphost_probe.so");
    auto mode = kaphost::makeScalar(21);
    kaphost::CallControl control;
    try {
        probe.call({mode.get()}, 1, &control);
        FAIL() << "the probe should have failed";
    } catch (const kaphost::Interrupted&) {
        FAIL() << "an unasked interrupted counted as a stop";
    } catch (const kaphost::PluginError& e) {
        EXPECT_STREQ(e.what(), "interrupted");
    }
}

TEST(CallControl, PendingCallsHandOverOutputsAndFailures)
{
    kaphost::Plugin probe(kProbeDir + "/kaphost_probe.so");
    auto mode = kaphost::makeScalar(1);
    const long before = kaphost::liveArrayCount();
    EXPECT_THROW(probe.start({mode.get()}, 1, nullptr).take(), kaphost::PluginError);
    EXPECT_THROW(probe.start({mode.get()}, 17, nullptr).take(), std::invalid_argument);
    {
        // Outputs nobody takes are freed with the pending call.
        const Work work(2, 0);
        auto pending = probe.start(work.inputs(), 1, nullptr);
        pending.wait();
        EXPECT_TRUE(pending.waitFor(std::chrono::milliseconds(0)));
    }
    EXPECT_EQ(kaphost::liveArrayCount(), before);
}

} // namespace
