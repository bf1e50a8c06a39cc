#include "system_log.h"

#include "stderr_lines.h"

#include <cerrno>
#include <mutex>
#include <syslog.h>

namespace kap::download {

void systemLog(const std::string& line)
{
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(program_invocation_short_name, LOG_PID, LOG_USER); });
    syslog(LOG_NOTICE, "%s", line.c_str());
    writeStderrLine(line);
}

} // namespace kap::download
