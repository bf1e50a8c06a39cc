// The contract between the download window and whatever moves the bytes.
//
// A transfer delivers its callbacks serially on one background thread, in
// this order: didWriteData for every block of the body (the first one carries
// the response as it is final, after any redirects), didFinishDownloading once
// the whole body is on disk, and didCompleteWithError last, on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kap::download {

// What the server said about the body it sends.
struct TransferResponse {
    long statusCode = 0;
    std::optional<std::string> etag;         // the "ETag" header, when there is one
    std::int64_t expectedContentLength = -1; // -1 when the server announces none
};

struct TransferError {
    std::string localizedDescription;
    std::string failingURLString;
    bool cancelled = false; // ended by cancel(), not by the network or the server
};

class TransferDelegate {
public:
    virtual ~TransferDelegate() = default;
    virtual void didWriteData(const TransferResponse& response, std::int64_t bytesWritten,
                              std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) = 0;
    // location names a private temporary file that exists until this returns.
    virtual void didFinishDownloading(const TransferResponse& response, const std::string& location) = 0;
    virtual void didCompleteWithError(const std::optional<TransferError>& error) = 0;
};

class Transfer {
public:
    virtual ~Transfer() = default;
    virtual void resume() = 0;
    // Safe from any thread, also from inside a callback; idempotent.
    virtual void cancel() = 0;
};

using TransferFactory = std::function<std::unique_ptr<Transfer>(const std::string& url, TransferDelegate& delegate)>;

} // namespace kap::download
