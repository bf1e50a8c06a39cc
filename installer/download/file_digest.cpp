/*
 * Feeds a file through OpenSSL's SHA-256 in 64 KiB blocks, so memory use does not grow with the
 * file, and returns the digest as text. A failure at any step gives none, not the digest of a
 * part.
 */
#include "file_digest.h"

#include "unique_fd.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace kap::download {
namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::optional<std::string> sha256OfFile(const std::string& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<unsigned char, 1 << 16> block{};
    for (;;) {
        const ssize_t n = ::read(file.get(), block.data(), block.size());
        if (n < 0) return std::nullopt;
        // Zero means end of file; an empty file gets here at once and yields the digest of empty
        // input.
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
    std::string hex;
    // Two digits and the terminator. The padding keeps leading zeros, so byte 10 becomes "0a" and
    // 32 bytes make 64 digits.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

} // namespace kap::download
