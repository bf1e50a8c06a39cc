// Runs one HttpsTransfer and prints its callbacks, one line each, so that
// the Python tests can check order, threads and cancellation against their
// own server.
//
//   download_transfer_probe URL [cancel-in-callback | cancel-from-main]
//                               [max-bytes=N] [deadline=SECONDS]
//
// The limits replace the transfer's own, so that a test need not send
// megabytes or wait minutes to reach them.
#include "https_transfer.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace kap::download;

class Probe final : public TransferDelegate {
public:
    explicit Probe(std::string mode) : mode_(std::move(mode)), main_(std::this_thread::get_id()) {}

    void didWriteData(const TransferResponse& r, std::int64_t bytes, std::int64_t total, std::int64_t expected) override
    {
        ++blocks_;
        if (blocks_ == 1)
            std::printf("first %s status=%ld etag=%s length=%lld expected=%lld\n", thread(), r.statusCode,
                        r.etag ? r.etag->c_str() : "(none)", static_cast<long long>(r.expectedContentLength),
                        static_cast<long long>(expected));
        total_ = total;
        if (bytes <= 0) std::printf("empty block\n");
        if (blocks_ == 1 && mode_ == "cancel-in-callback") transfer->cancel();
        if (blocks_ == 1 && mode_ == "cancel-from-main") {
            std::lock_guard<std::mutex> lock(mutex_);
            firstSeen_ = true;
            changed_.notify_all();
        }
    }
    void didFinishDownloading(const TransferResponse& r, const std::string& location) override
    {
        struct stat info {};
        const bool present = ::stat(location.c_str(), &info) == 0;
        location_ = location;
        std::printf("finish %s status=%ld blocks=%d total=%lld file=%s size=%lld mode=%o\n", thread(), r.statusCode,
                    blocks_, static_cast<long long>(total_), present ? "yes" : "no",
                    static_cast<long long>(info.st_size), info.st_mode & 0777);
    }
    void didCompleteWithError(const std::optional<TransferError>& error) override
    {
        if (error)
            std::printf("complete %s error cancelled=%d url=%s description=%s\n", thread(), error->cancelled ? 1 : 0,
                        error->failingURLString.c_str(), error->localizedDescription.c_str());
        else
            std::printf("complete %s ok\n", thread());
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }

    void waitForFirstThenCancel()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return firstSeen_ || done_; });
        lock.unlock();
        transfer->cancel();
    }
    void waitUntilDone()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_; });
    }
    const std::string& location() const { return location_; }

    Transfer* transfer = nullptr;

private:
    const char* thread()
    {
        const auto id = std::this_thread::get_id();
        if (id == main_) return "main";
        if (background_ == std::thread::id()) background_ = id;
        return id == background_ ? "background" : "other";
    }

    std::string mode_;
    std::thread::id main_, background_;
    int blocks_ = 0;
    std::int64_t total_ = 0;
    std::string location_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool firstSeen_ = false, done_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [cancel-in-callback | cancel-from-main] [max-bytes=N] [deadline=S]\n",
                     argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode;
    TransferLimits limits;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("max-bytes=", 0) == 0)
            limits.maxBodyBytes = std::stoll(arg.substr(10));
        else if (arg.rfind("deadline=", 0) == 0)
            limits.deadlineSeconds = std::stol(arg.substr(9));
        else
            mode = arg;
    }
    Probe probe(mode);
    {
        HttpsTransfer transfer(argv[1], probe, limits);
        probe.transfer = &transfer;
        transfer.resume();
        if (mode == "cancel-from-main") probe.waitForFirstThenCancel();
        probe.waitUntilDone();
    }
    struct stat info {};
    if (!probe.location().empty())
        std::printf("after %s\n", ::stat(probe.location().c_str(), &info) == 0 ? "file kept" : "file removed");
    return 0;
}
