#include "support/process.hpp"

#include "support/settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wendal::test {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// mkstemp writes the real name over the X's in pattern and creates the file. spawn relies on that,
// as it opens its output files without O_CREAT.
std::string tempFile(const char* tag) {
    std::string pattern = std::string("/tmp/wendal-") + tag + ".XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
}

// fork + exec with the environment changes applied in the child only.
int spawn(const ProcessOptions& options, const std::string& outFile, const std::string& errFile) {
    // Resolved before the fork, so options.environment cannot change which executable is run.
    std::string exe = productExecutable();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;

    for (const auto& [name, value] : options.environment) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    // _Exit skips the exit handlers and stdio buffers the child inherited from the test program,
    // which would otherwise run or be flushed twice.
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) std::_Exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outFile.c_str(), O_WRONLY | O_TRUNC);
    int err = ::open(errFile.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(exe.data());
    // execv wants writable char pointers and options is const, so the arguments are copied first.
    std::vector<std::string> args = options.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    // Reached only when execv fails; the caller then sees exit code 127.
    std::_Exit(127);
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ProcessResult runProduct(const ProcessOptions& options) {
    std::string outFile = tempFile("out"), errFile = tempFile("err");
    int pid = spawn(options, outFile, errFile);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProcessResult result;
    result.exitCode = exitCodeOf(status);
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    ::unlink(outFile.c_str());
    ::unlink(errFile.c_str());
    return result;
}

ProductProcess::ProductProcess(const ProcessOptions& options) {
    errFile_ = tempFile("listener");
    std::string outFile = tempFile("listener-out");
    pid_ = spawn(options, outFile, errFile_);
    ::unlink(outFile.c_str());
}

ProductProcess::~ProductProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(errFile_.c_str());
}

bool ProductProcess::waitForPort(unsigned short port) {
    // 1000 tries with a 10 ms pause make about 10 seconds before giving up.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        // Reaps a product that has already ended, so a failed start is reported at once and its
        // code is kept for wait.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitCode_ = exitCodeOf(status);
            return false;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ProductProcess::wait() {
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A reaped pid can be reused by the system, so the destructor must not signal it.
        pid_ = -1;
        exitCode_ = exitCodeOf(status);
    }
    return exitCode_;
}

std::string ProductProcess::err() const { return readFile(errFile_); }

namespace {

// A port the kernel has free on the loopback now.
unsigned short kernelFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

// A port handed to a process that has not listened yet looks free to the kernel, and the
// kernel gives a port it has just had back to the next asker: tests that run side by side
// could be handed the same one. So every port handed out is claimed by a file of its name
// in a folder all test programs share (the browser tests' harness and the guest test's
// script too); a claim holds for ten minutes, longer than a test keeps its ports.
unsigned short freePort() {
    const std::string claims = std::filesystem::temp_directory_path() / "wendal-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(claims, ignored);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const unsigned short port = kernelFreePort();
        const std::string claim = claims + "/" + std::to_string(port);
        struct stat held {};
        if (::stat(claim.c_str(), &held) == 0 && std::time(nullptr) - held.st_mtime > 600) ::unlink(claim.c_str());
        const int fd = ::open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) continue;
        ::close(fd);
        return port;
    }
    throw std::runtime_error("no free port that no other test holds");
}

}  // namespace wendal::test
