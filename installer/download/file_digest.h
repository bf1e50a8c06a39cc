// SHA-256 of a file, as 64 lower-case hexadecimal digits.
#pragma once

#include <optional>
#include <string>

namespace kap::download {

// None when the file cannot be opened or read.
std::optional<std::string> sha256OfFile(const std::string& path);

} // namespace kap::download
