#include "stderr_lines.h"

#include <cstdio>
#include <mutex>

namespace kap::download {
namespace {

std::mutex& stderrMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& barOnShow()
{
    static std::string bar;
    return bar;
}

void eraseBar()
{
    if (!barOnShow().empty()) std::fputs("\r\033[K", stderr);
}

void drawBar()
{
    if (!barOnShow().empty()) std::fputs(barOnShow().c_str(), stderr);
}

} // namespace

void writeStderrLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(stderrMutex());
    eraseBar();
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    drawBar();
    std::fflush(stderr);
}

void setStderrBar(const std::string& bar)
{
    std::lock_guard<std::mutex> lock(stderrMutex());
    if (bar == barOnShow()) return;
    eraseBar();
    barOnShow() = bar;
    drawBar();
    std::fflush(stderr);
}

} // namespace kap::download
