#include "shell.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

struct PipeCloser {
    void operator()(std::FILE* pipe) const { pclose(pipe); }
};

// What the shell prints for `printf %s <word>`: the text the word stands for.
std::string shellReadsBack(const std::string& word)
{
    std::unique_ptr<std::FILE, PipeCloser> pipe(popen(("printf %s " + word).c_str(), "r"));
    std::string out;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

struct QuoteCase {
    const char* name;
    std::string text;
    std::string word;
};

const QuoteCase kQuoteCases[] = {
    {"plain path", "/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
    {"every plain character", "AZaz09/._-+,:", "AZaz09/._-+,:"},
    {"blank", "/a b/c", "'/a b/c'"},
    {"tab", "a\tb", "'a\tb'"},
    {"single quote", "it's", "'it'\\''s'"},
    {"only a single quote", "'", "''\\'''"},
    {"double quotes", "say \"hi\"", "'say \"hi\"'"},
    {"dollar", "$HOME", "'$HOME'"},
    {"backquotes", "`id`", "'`id`'"},
    {"backslash", "a\\nb", "'a\\nb'"},
    {"line feed", "a\nb", "'a\nb'"},
    {"glob", "*.zip", "'*.zip'"},
    {"tilde", "~root", "'~root'"},
    {"semicolon", "a;rm -rf x", "'a;rm -rf x'"},
    {"non-ASCII bytes", "caf\xc3\xa9", "'caf\xc3\xa9'"},
    // An empty text still has to be one word, or an argument vanishes.
    {"empty", "", "''"},
};

TEST(installerSmartQuote, GivesOneWordThatTheShellReadsBackAsTheText)
{
    for (const auto& c : kQuoteCases) {
        SCOPED_TRACE(c.name);
        const std::string word = smart_quote(c.text);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(shellReadsBack(word), c.text);
    }
}

TEST(installerArgv2cmdline, QuotesEveryArgumentAfterTheProgramAndEndsEachWithABlank)
{
    struct Case {
        const char* name;
        std::vector<const char*> argv;
        std::string line;
    };
    const Case cases[] = {
        {"no arguments at all", {}, ""},
        {"only the program", {"prog"}, ""},
        {"two plain arguments", {"prog", "a", "b"}, "'a' 'b' "},
        {"quote, blank and empty", {"prog", "it's", "a b", ""}, "'it'\\''s' 'a b' '' "},
        {"leading dash", {"prog", "--destination", "-x"}, "'--destination' '-x' "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto argv = c.argv;
        EXPECT_EQ(argv2cmdline(static_cast<int>(argv.size()), argv.data()), c.line);
    }
}

TEST(installerCallSystem, ReturnsTheStatusTheShellReports)
{
    EXPECT_EQ(call_system("sh", "sh -c 'exit 0'"), 0);
    const int status = call_system("sh", "sh -c 'exit 3'");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

} // namespace
