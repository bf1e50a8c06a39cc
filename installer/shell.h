// Shell words and running a command line through the system shell.
// Callers rely on the spelling of every name below; do not rename them.
#pragma once

#include <string>

// One shell word that stands for text: text itself when it holds only
// letters, digits and "/._-+,:", else text in single quotes with every single
// quote written as '\''. The empty text gives '' (an empty word that the
// shell keeps), so that no argument can vanish from a command line.
std::string smart_quote(const std::string& text);

// argv[1] .. argv[argc - 1], each in single quotes and followed by one blank;
// empty when argc <= 1.
std::string argv2cmdline(int argc, const char** argv);

// Runs commandLine with system() and returns its status as reported (0 when
// the command ended with status 0). program names what the line starts; it is
// for the reader only.
int call_system(const std::string& program, const std::string& commandLine);
