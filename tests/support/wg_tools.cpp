/*
 * Wraps the wg command line tool and the wireguard-go process for tests. Keys and device dumps
 * come from shell commands sent through run(), which collects their output. UserspaceDevice spawns
 * wireguard-go directly instead, to hold its PID, and counts it as started once deviceExists()
 * finds the control socket.
 */
#include "support/wg_tools.hpp"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wendal::test {

std::string run(const std::string& command, int* status) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    // release() keeps the deleter from closing the stream a second time. pclose() waits for the
    // shell and returns its wait status.
    int rc = pclose(pipe.release());
    // An exit with 3 gives 3; a shell ended by a signal gives -1.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

namespace {
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
}  // namespace

KeyPair generateKeyPair() {
    KeyPair k;
    k.privateKey = trimmed(run("wg genkey"));
    // The public key is computed from the private key on standard input, so the two belong
    // together.
    k.publicKey = trimmed(run("echo '" + k.privateKey + "' | wg pubkey"));
    return k;
}

std::string generatePresharedKey() { return trimmed(run("wg genpsk")); }

std::string uniqueInterfaceName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // Linux allows 15 characters. PID 1234567 with the prefix wgh gives wgh34567x0, which leaves
    // six places for the counter to grow; keep prefixes short, as the cut takes the counter's last
    // digits first.
    std::string name = prefix + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    return name.substr(0, 15);
}

std::vector<std::vector<std::string>> wgDump(const std::string& iface) {
    int status = 0;
    std::string out = run("wg show " + iface + " dump 2>/dev/null", &status);
    std::vector<std::vector<std::string>> lines;
    if (status != 0) return lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        // An empty field between two tabs is kept, so the field positions stay fixed for callers
        // that index them.
        std::istringstream fs(line);
        std::string f;
        while (std::getline(fs, f, '\t')) fields.push_back(f);
        lines.push_back(fields);
    }
    return lines;
}

bool kernelDevices() {
    const char* value = std::getenv("WENDAL_TEST_KERNEL_DEVICES");
    return value && std::string(value) == "1";
}

bool deviceExists(const std::string& iface) {
    struct stat st {};
    // This finds userspace devices only, since a kernel device has no such socket.
    return ::stat(("/var/run/wireguard/" + iface + ".sock").c_str(), &st) == 0;
}

UserspaceDevice::UserspaceDevice(std::string name, const std::string& netns) : name_(std::move(name)) {
    std::string devnull = "/dev/null";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, devnull.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, devnull.c_str(), O_WRONLY, 0);
    // `ip netns exec` becomes the program it runs, so the PID is wireguard-go's either way.
    std::vector<const char*> argv;
    // argv holds bare pointers into netns and name_, which both outlive the spawn call.
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns.c_str()};
    // With -f wireguard-go stays in the foreground; otherwise it would move to a background
    // process and pid_ would not be the one to signal.
    for (const char* arg : {"wireguard-go", "-f", name_.c_str()}) argv.push_back(arg);
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start wireguard-go");
    // Spawning returns before the device is there, so this polls for about five seconds, 500 times
    // 10 ms.
    for (int i = 0; i < 500 && !deviceExists(name_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!deviceExists(name_)) throw std::runtime_error("wireguard-go did not create " + name_);
}

UserspaceDevice::~UserspaceDevice() {
    // The PID must be positive: kill() with -1 would signal every process this one may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie remains and the process has ended when the destructor
    // returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace wendal::test
