#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace wendal {

std::string logPrefix(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return buf;
}

void logLine(std::string_view message) {
    std::string line = logPrefix(std::time(nullptr));
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    // One write(2) per line keeps lines whole even next to other writers of fd 2;
    // the mutex keeps our own lines from interleaving on a short write.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace wendal
