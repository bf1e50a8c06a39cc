#include "text_front_end.h"

#include <gtest/gtest.h>

#include <thread>

namespace kap::download {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(DownloadTextFrontEnd, BarShowsTheFractionOrASweepingBlock)
{
    struct Case {
        double value, maximum;
        bool indeterminate;
        int tick;
        const char* bar;
    };
    const Case cases[] = {
        {0, 100, false, 0, "[          ]"},   {50, 100, false, 0, "[=====     ]"}, {100, 100, false, 0, "[==========]"},
        {250, 100, false, 0, "[==========]"}, {5, 0, false, 0, "[          ]"},    {0, 100, true, 0, "[=         ]"},
        {0, 100, true, 3, "[   =      ]"},    {0, 100, true, 9, "[         =]"},   {0, 100, true, 11, "[       =  ]"},
        {0, 100, true, 18, "[=         ]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextFrontEnd::barText(c.value, c.maximum, c.indeterminate, c.tick, 10), c.bar)
            << c.value << "/" << c.maximum << " tick " << c.tick;
}

struct Recorder final : FrontEndDelegate {
    TextFrontEnd& frontEnd;
    std::function<void()> onLaunch;
    int closes = 0;
    explicit Recorder(TextFrontEnd& f) : frontEnd(f) {}
    void applicationDidFinishLaunching() override { onLaunch(); }
    void windowWillClose() override
    {
        ++closes;
        frontEnd.stop(7);
    }
};

TEST(DownloadTextFrontEnd, PrintsEachNewStatusOnceAndClosesAtOnceAfterAFailure)
{
    TextFrontEnd frontEnd(false);
    Recorder recorder(frontEnd);
    std::thread background;
    recorder.onLaunch = [&] {
        background = std::thread([&] {
            for (int i = 0; i < 3; ++i)
                frontEnd.runOnMainThreadAndWait([&] {
                    frontEnd.setStatusText("Downloading", TextColour::normal);
                    frontEnd.incrementProgress(10);
                    frontEnd.refresh();
                });
            frontEnd.runOnMainThreadAndWait([&] {
                frontEnd.setStatusText("Error one.\nError two.", TextColour::red);
                frontEnd.awaitUserClose();
            });
        });
    };
    CaptureStderr();
    const int result = frontEnd.run(recorder);
    background.join();
    // Without a terminal: plain lines, no colour codes and no bar.
    EXPECT_EQ(GetCapturedStderr(), "Downloading\nError one.\nError two.\n");
    EXPECT_EQ(result, 7);
    EXPECT_EQ(recorder.closes, 1);
    frontEnd.close();
    EXPECT_EQ(recorder.closes, 1);
}

TEST(DownloadTextFrontEnd, DelayedStepRunsOnTheLoopInDueOrder)
{
    TextFrontEnd frontEnd(false);
    Recorder recorder(frontEnd);
    std::vector<int> order;
    const auto start = std::chrono::steady_clock::now();
    recorder.onLaunch = [&] {
        frontEnd.runOnMainThreadAfter(0.06, [&] {
            order.push_back(2);
            frontEnd.stop(3);
        });
        frontEnd.runOnMainThreadAfter(0.02, [&] { order.push_back(1); });
        frontEnd.runOnMainThreadAfter(5.0, [&] { order.push_back(99); });
    };
    EXPECT_EQ(frontEnd.run(recorder), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(DownloadTextFrontEnd, HandOffAfterTheLoopHasEndedDoesNotBlock)
{
    TextFrontEnd frontEnd(false);
    Recorder recorder(frontEnd);
    recorder.onLaunch = [&] { frontEnd.stop(1); };
    EXPECT_EQ(frontEnd.run(recorder), 1);
    bool ran = false;
    std::thread late([&] { EXPECT_FALSE(frontEnd.runOnMainThreadAndWait([&] { ran = true; })); });
    late.join();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace kap::download
