#include "shell.h"

#include <cstdlib>

namespace {

bool isPlainShellChar(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '/':
    case '.':
    case '_':
    case '-':
    case '+':
    case ',':
    case ':': return true;
    default: return false;
    }
}

// Inside single quotes the shell takes everything literally except the
// closing quote itself, which is ended, escaped and reopened.
std::string singleQuoted(const std::string& text)
{
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

} // namespace

std::string smart_quote(const std::string& text)
{
    bool plain = !text.empty();
    for (const char c : text) plain = plain && isPlainShellChar(c);
    return plain ? text : singleQuoted(text);
}

std::string argv2cmdline(int argc, const char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += singleQuoted(argv[i]);
        line += ' ';
    }
    return line;
}

int call_system(const std::string& /*program*/, const std::string& commandLine)
{
    return std::system(commandLine.c_str());
}
