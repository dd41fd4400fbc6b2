#include "http/heap_trim.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace wendal::http {

namespace {

using Clock = std::chrono::steady_clock;

// Threads give their own caches of freed blocks back to the arenas only as they exit,
// just after their connection is counted as closed.
constexpr auto kSettle = std::chrono::milliseconds(500);
// Connections that come and go one at a time would otherwise have the heap trimmed
// after each of them.
constexpr auto kMinInterval = std::chrono::seconds(3);

class HeapTrimmer {
public:
    void opened() {
        std::lock_guard lock(mutex_);
        ++open_;
        if (started_) return;
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            // Out of threads for now; the next connection tries again.
        }
    }

    void closed() {
        std::lock_guard lock(mutex_);
        --open_;
        freed_ = true;
        if (open_ == 0) wake_.notify_one();
    }

    std::uint64_t trims() const { return trims_.load(); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return open_ == 0 && freed_; });
            Clock::time_point due = std::max(Clock::now() + kSettle, lastTrim_ + kMinInterval);
            while (Clock::now() < due) wake_.wait_until(lock, due);
            if (open_ != 0) continue;  // busy again: trimmed once these have ended
            freed_ = false;
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
            lastTrim_ = Clock::now();
            ++trims_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t open_ = 0;
    bool freed_ = false;  // a connection has ended since the last trim
    bool started_ = false;
    Clock::time_point lastTrim_;
    std::atomic<std::uint64_t> trims_{0};
};

// Never destroyed: its thread waits on it until the process ends.
HeapTrimmer& trimmer() {
    static HeapTrimmer* const instance = new HeapTrimmer;
    return *instance;
}

}  // namespace

OpenConnection::OpenConnection() { trimmer().opened(); }
OpenConnection::~OpenConnection() { trimmer().closed(); }

std::uint64_t heapTrims() { return trimmer().trims(); }

}  // namespace wendal::http
