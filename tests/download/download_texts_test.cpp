/*
 * Pins the exact wording and rounding of the download texts and the set of addresses accepted for
 * a download, mostly through tables of input and expected result.
 */
#include "download_texts.h"
#include "https_address.h"

#include <gtest/gtest.h>

namespace kap::download {
namespace {

TEST(DownloadTexts, FormatsFollowTheirPatterns)
{
    EXPECT_EQ(httpErrorText(404), "Download failed with error code 404");
    EXPECT_EQ(httpErrorLogLine(503), "Download failed with http error code- 503");
    // %3.0f: rounded, at least three characters wide.
    EXPECT_EQ(finishedHttpErrorLogLine(404), "Download failed! Error code- 404");
    // The pattern's own space is followed by two of padding, as 7 fills one of three places. A
    // number with four digits is not cut.
    EXPECT_EQ(finishedHttpErrorLogLine(7), "Download failed! Error code-   7");
    EXPECT_EQ(finishedHttpErrorLogLine(1000), "Download failed! Error code- 1000");
    EXPECT_EQ(transferErrorLogLine("Could not connect", "https://h/a.zip"),
              "Download failed! Error - Could not connect https://h/a.zip");
    EXPECT_EQ(std::string(kTransferErrorText),
              "Error during the download process.\nSee the log in Console app for more information.");
}

TEST(DownloadTexts, ProgressShowsBytesTotalAndWholePercent)
{
    struct Case {
        std::int64_t received, total;
        const char* text;
    };
    // A total of -1 means unknown and drops both the total and the percentage. The percentage is
    // cut, not rounded: 999 of 1000 is 99.9 and shows as 99, so 100% is not shown too early. A
    // total of 0 counts as complete, and 2000 of 1000 is held at 100.
    const Case cases[] = {
        {0, -1, "0 bytes"},
        {1, -1, "1 byte"},
        {2500, -1, "2.5 kB"},
        {999, 1000, "999 bytes of 1.0 kB (99%)"},
        {1000, 1000, "1.0 kB of 1.0 kB (100%)"},
        {1500000, 3000000, "1.5 MB of 3.0 MB (50%)"},
        {0, 0, "0 bytes of 0 bytes (100%)"},
        {2000, 1000, "2.0 kB of 1.0 kB (100%)"}, // a server that sends more than it said
    };
    for (const Case& c : cases) EXPECT_EQ(progressText(c.received, c.total), c.text);
}

TEST(DownloadHttpsAddress, OnlyAbsoluteHttpsAddressesPass)
{
    struct Case {
        const char* address;
        bool ok;
    };
    // The scheme is compared without regard to case, and both slashes and a host must follow it.
    // Stray white space at either end is refused, not trimmed.
    const Case cases[] = {
        {"https://example.com/agent.zip", true},
        {"HTTPS://example.com/agent.zip", true},
        {"https://127.0.0.1:8443/a?b=c", true},
        {"http://example.com/agent.zip", false},
        {"ftp://example.com/agent.zip", false},
        {"file:///etc/passwd", false},
        {"example.com/agent.zip", false},
        {"//example.com/agent.zip", false},
        {"https:/agent.zip", false},
        {"https://", false},
        {"", false},
        {"https://example.com/agent.zip\r", false},
        {" https://example.com/agent.zip", false},
    };
    // The quotes in the failure message make an empty address or a leading space visible.
    for (const Case& c : cases) EXPECT_EQ(isHttpsAddress(c.address), c.ok) << '"' << c.address << '"';
}

} // namespace
} // namespace kap::download
