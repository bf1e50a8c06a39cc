// One HTTPS GET driven by libcurl on a thread of its own.
//
// Only https is spoken, also after redirects; the peer's certificate and host
// name are always verified. The trust store is the system's, or the file named
// by SSL_CERT_FILE when that is set, as OpenSSL itself reads it.
#pragma once

#include "transfer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace kap::download {

// Bounds of one transfer, beside the connect and stall limits.
struct TransferLimits {
    // The agent archive is a zipped shell script of a few kilobytes; 64 MiB
    // lets a far larger agent through and still bounds the temporary folder.
    std::int64_t maxBodyBytes = 64 << 20;
    // Room for the largest body at about 100 kB/s; the stall limit alone
    // would let a server trickling a byte a minute hold the installer for ever.
    long deadlineSeconds = 15 * 60;
};

class HttpsTransfer final : public Transfer {
public:
    HttpsTransfer(std::string url, TransferDelegate& delegate, TransferLimits limits = {});
    ~HttpsTransfer() override; // cancels and waits for the thread
    HttpsTransfer(const HttpsTransfer&) = delete;
    HttpsTransfer& operator=(const HttpsTransfer&) = delete;

    void resume() override;
    void cancel() override;

private:
    void run();

    std::string url_;
    TransferDelegate& delegate_;
    TransferLimits limits_;
    // Frees a CURLM, kept opaque here so that users of this header need not
    // see libcurl's.
    struct MultiDeleter {
        void operator()(void* multi) const noexcept;
    };

    std::atomic<bool> cancelled_{false};
    // Alive as long as this object so that cancel() can wake it; declared
    // before the worker, so destroyed only after the worker is joined.
    std::unique_ptr<void, MultiDeleter> multi_;
    std::thread worker_;
};

TransferFactory httpsTransferFactory();

} // namespace kap::download
