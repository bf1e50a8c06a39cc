// Starting the download window from the bootstrap.
#pragma once

#include "signal_watch.h"

namespace kap::download {

// Runs the application loop with the download window until the window ends
// it; argc and argv are not used (the loop is started with no arguments).
// Non-zero means the per-user cache now holds the agent to run. A signal
// caught by signals closes the window, or keeps the loop from starting.
int callApplicationMain(int argc, const char** argv, const SignalWatch& signals);

} // namespace kap::download
