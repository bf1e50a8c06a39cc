#include "report.h"

#include <cstdio>

void report_message_to_console(const std::string& message, bool isError)
{
    std::FILE* stream = isError ? stderr : stdout;
    // One write per message, so that lines from two threads never interleave.
    const std::string line = message + '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

void report_message_main(const std::string& message, bool isError) { report_message_to_console(message, isError); }
