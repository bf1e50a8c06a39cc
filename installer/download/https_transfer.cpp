#include "https_transfer.h"

#include "installer_constants.h"
#include "platform.h"
#include "private_temp_file.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace kap::download {
namespace {

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

std::string trimmed(const char* begin, const char* end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t')) --end;
    return std::string(begin, end);
}

std::string tooLargeText(std::int64_t limit)
{
    return "The download is larger than the limit of " + std::to_string(limit) + " bytes";
}

std::string tooSlowText(long limit)
{
    return "The download took longer than the limit of " + std::to_string(limit) + " seconds";
}

// State of one run, reached from libcurl's C callbacks.
struct RunState {
    TransferDelegate& delegate;
    const std::atomic<bool>& cancelled;
    CURL* easy;
    PrivateTempFile& body;
    const TransferLimits& limits;
    std::chrono::steady_clock::time_point deadline;
    std::optional<std::string> etag;
    std::optional<TransferResponse> response; // fixed with the first block of the body
    std::int64_t totalWritten = 0;
    std::string writeError; // why the transfer was ended from this side

    TransferResponse currentResponse() const
    {
        TransferResponse r;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.statusCode);
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            r.expectedContentLength = length;
        r.etag = etag;
        return r;
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto& state = *static_cast<RunState*>(user);
    const size_t length = size * count;
    const char* end = data + length;
    // Every response of a redirect chain starts with its status line; only
    // the headers of the last one describe the body.
    if (length >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
        state.etag.reset();
    } else if (length > 5 && strncasecmp(data, "etag:", 5) == 0) {
        state.etag = trimmed(data + 5, end);
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& state = *static_cast<RunState*>(user);
    const size_t length = size * count;
    if (state.cancelled.load()) return 0;
    if (!state.response) state.response = state.currentResponse();
    // Also where no length was announced, or a false one.
    if (state.totalWritten + static_cast<std::int64_t>(length) > state.limits.maxBodyBytes) {
        state.writeError = tooLargeText(state.limits.maxBodyBytes);
        return 0;
    }
    if (!state.body.write(data, length)) {
        state.writeError = "Could not write the download to " + state.body.path() + ": " + std::strerror(errno);
        return 0;
    }
    state.totalWritten += static_cast<std::int64_t>(length);
    state.delegate.didWriteData(*state.response, static_cast<std::int64_t>(length), state.totalWritten,
                                state.response->expectedContentLength);
    return state.cancelled.load() ? 0 : length;
}

// Called at least once a second while the transfer runs.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& state = *static_cast<RunState*>(user);
    if (state.cancelled.load()) return 1;
    if (std::chrono::steady_clock::now() > state.deadline) {
        state.writeError = tooSlowText(state.limits.deadlineSeconds);
        return 1;
    }
    return 0;
}

// The per-user temporary folder the rest of the installer uses too.
std::string temporaryFolder() { return platform::temporaryDirectory().value_or(installer::kFallbackTempDir); }

} // namespace

HttpsTransfer::HttpsTransfer(std::string url, TransferDelegate& delegate, TransferLimits limits)
    : url_(std::move(url)), delegate_(delegate), limits_(limits)
{
    initialiseCurlOnce();
    multi_.reset(curl_multi_init());
}

HttpsTransfer::~HttpsTransfer()
{
    cancel();
    if (worker_.joinable()) worker_.join();
}

void HttpsTransfer::MultiDeleter::operator()(void* multi) const noexcept
{
    curl_multi_cleanup(static_cast<CURLM*>(multi));
}

void HttpsTransfer::resume()
{
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
}

void HttpsTransfer::cancel()
{
    cancelled_.store(true);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_.get()));
}

void HttpsTransfer::run()
{
    auto* multi = static_cast<CURLM*>(multi_.get());
    EasyHandle easyHandle(curl_easy_init());
    const std::string bodyFolder = temporaryFolder();
    PrivateTempFile body(bodyFolder, "kvdownload");
    TransferError error;
    error.failingURLString = url_;

    if (!multi || !easyHandle || !body.isOpen()) {
        error.localizedDescription =
            !body.isOpen() ? "Could not create a temporary file in " + bodyFolder : "Could not set up the transfer";
        delegate_.didCompleteWithError(error);
        return;
    }
    CURL* easy = easyHandle.get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.deadlineSeconds);
    RunState state{delegate_, cancelled_, easy, body, limits_, deadline, {}, {}, 0, {}};
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile) {
        // The named file is the whole trust store, not an addition to it.
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that stops sending for a minute is treated as gone.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    // Refuses an announced length over the limit before any of the body.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBodyBytes));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    CURLcode result = CURLE_OK;
    bool finished = false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        finished = true;
    }
    while (!finished && !cancelled_.load()) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                finished = true;
            }
        }
        if (!finished && !running) finished = true;
        if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);

    char* effectiveUrl = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl)
        error.failingURLString = effectiveUrl;

    if (cancelled_.load()) {
        error.cancelled = true;
        error.localizedDescription = "cancelled";
        delegate_.didCompleteWithError(error);
        return;
    }
    if (result != CURLE_OK || !state.writeError.empty() || !body.close()) {
        if (!state.writeError.empty())
            error.localizedDescription = state.writeError;
        else if (result == CURLE_OK)
            error.localizedDescription = "Could not write the download to " + body.path();
        else if (result == CURLE_FILESIZE_EXCEEDED)
            error.localizedDescription = tooLargeText(limits_.maxBodyBytes);
        else if (result == CURLE_UNSUPPORTED_PROTOCOL)
            // The first address is checked before the transfer; this is a redirect.
            error.localizedDescription = "Refused to follow a redirect to an address that is not https";
        else
            error.localizedDescription = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        delegate_.didCompleteWithError(error);
        return;
    }
    delegate_.didFinishDownloading(state.response ? *state.response : state.currentResponse(), body.path());
    body.remove();
    delegate_.didCompleteWithError(std::nullopt);
}

TransferFactory httpsTransferFactory()
{
    return [](const std::string& url, TransferDelegate& delegate) -> std::unique_ptr<Transfer> {
        return std::make_unique<HttpsTransfer>(url, delegate);
    };
}

} // namespace kap::download
