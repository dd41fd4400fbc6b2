#pragma once
// What the load benchmarks read about a server process and how they drive it: its threads
// and resident memory from /proc, their peak while a load runs, wrk's report, and raw
// loopback connections.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace wendal::bench {

struct Usage {
    long threads = 0;
    long rssKiB = 0;
    long anonKiB = 0;  // the anonymous part of rssKiB: heap and stacks
};

// A thousand connections need more descriptors than the usual soft limit of 1,024.
inline void raiseOpenFileLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

inline Usage usageOf(int pid) {
    Usage u;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) u.anonKiB = std::atol(line.c_str() + 8);
    }
    return u;
}

// The highest thread count and resident size seen while it runs.
class Sampler {
public:
    explicit Sampler(int pid) : pid_(pid), thread_([this] {
        while (!stop_) {
            Usage u = usageOf(pid_);
            if (u.threads > peak_.threads) peak_.threads = u.threads;
            if (u.rssKiB > peak_.rssKiB) peak_ = {peak_.threads, u.rssKiB, u.anonKiB};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }) {}
    Usage stop() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    int pid_;
    std::atomic<bool> stop_{false};
    Usage peak_;
    std::thread thread_;
};

inline std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    return out;
}

// The first line of text that starts with start once its leading blanks are gone.
inline std::string lineStartingWith(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, start.size(), start) == 0) return line.substr(first);
    }
    return "(missing)";
}

inline int connectTo(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

inline void report(const std::string& what, Usage before, Usage during, Usage after, const std::string& extra = "") {
    std::printf("%-44s threads %ld -> %ld -> %ld   RSS %ld -> %ld -> %ld KiB   %s\n", what.c_str(), before.threads,
                during.threads, after.threads, before.rssKiB, during.rssKiB, after.rssKiB, extra.c_str());
    std::fflush(stdout);
}

}  // namespace wendal::bench
