// bootstrap_installer: obtains the install agent and runs it against the
// package's install bundle, passing every argument on unchanged. Exit status
// 0 on success; -1 (seen as 255) on failure, "Installation failed." last.
#include "bootstrap.h"

int main(int argc, const char** argv)
{
    const int result = bootstrapInstallerMainFunc(argc, argv, report_message_main);
    if (result != 0) report_message_main("Installation failed.", true);
    return result;
}
