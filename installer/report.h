// The one channel through which every step of the installer tells the user
// what went wrong. Steps never print by other means: they return a plain
// value and hand the cause, once, to the callback they were given.
// Callers rely on the spelling of every name below; do not rename them.
#pragma once

#include <string>

// (message text, error flag). Errors go to standard error, anything else to
// standard output.
using ReportMessageFunc = void (*)(const std::string& message, bool isError);

// Writes the message and one line feed to standard error (isError) or
// standard output, then flushes that stream. Nothing is added before the text.
void report_message_to_console(const std::string& message, bool isError);

// The callback that main hands to the bootstrap; also usable directly by code
// that runs outside the bootstrap's own steps.
void report_message_main(const std::string& message, bool isError);
