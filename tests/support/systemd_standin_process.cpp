#include "support/systemd_standin_process.hpp"

#include "support/settings.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace wendal::test {

namespace {

bool accepts(const std::string& socketPath) {
    sockaddr_un address{};
    // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
    // fit and 108 do not.
    if (socketPath.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

}  // namespace

Status SystemdStandin::start(const std::string& socketPath, const std::string& recordFile,
                             const std::string& configDir, const std::vector<std::string>& extraArgs) {
    // One object holds one process; a new start is possible after stop.
    if (pid_ > 0) return Error("systemd stand-in already running");
    const std::string executablePath = standinExecutable();
    const char* executable = executablePath.c_str();

    std::vector<std::string> args = {executable, "--socket", socketPath, "--record", recordFile, "--config-dir", configDir};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // Pointers are taken only after the insert above, since a growing vector moves its strings.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // posix_spawn returns the error number itself, so the message uses err and not errno.
    int err = posix_spawn(&pid_, executable, nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        pid_ = -1;
        return Error(std::string("cannot start ") + executable + ": " + std::strerror(err));
    }
    socketPath_ = socketPath;
    recordFile_ = recordFile;

    // Readiness is a successful connect; the stand-in drops such a probe at once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return Error("systemd stand-in exited at start with status " + std::to_string(status));
        }
        if (accepts(socketPath)) return Status::success();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ends the process and removes its socket before the error is returned, so the caller has
    // nothing to tidy up.
    stop();
    return Error("systemd stand-in does not accept connections on " + socketPath);
}

void SystemdStandin::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // A signal can interrupt the wait; without the retry the child might stay unreaped.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Done after the process has ended, when nothing is serving the socket any more.
    unlink(socketPath_.c_str());
}

// A record file that does not exist gives an empty list.
std::vector<std::string> SystemdStandin::calls() const {
    std::vector<std::string> lines;
    std::ifstream in(recordFile_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string SystemdStandin::address() const {
    // D-Bus addresses escape every byte outside [-0-9A-Za-z_/.\*] as %XX.
    std::string out = "unix:path=";
    // For the path "/tmp/a b" the space (0x20) becomes %20, giving unix:path=/tmp/a%20b.
    for (unsigned char c : socketPath_) {
        if (std::isalnum(c) || std::strchr("-_/.\\*", c) != nullptr) {
            out += static_cast<char>(c);
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return out;
}

}  // namespace wendal::test
