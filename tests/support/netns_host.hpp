#pragma once
// Network namespaces with a WireGuard device each, joined by veth pairs, for tests that
// send real traffic through a tunnel: wireguard-go started inside the namespace (its
// control socket is the host's all the same), or a kernel device created there when
// WENDAL_TEST_KERNEL_DEVICES is 1. Header-only: the test programs that use it link the
// wireguard module, the support library does not.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wg_tools.hpp"
#include "wireguard/wgctrl.hpp"

extern char** environ;

namespace wendal::test {

// Runs a shell command; throws with its output when it fails.
inline std::string mustRun(const std::string& command) {
    int status = 0;
    std::string out = run(command + " 2>&1", &status);
    if (status != 0) throw std::runtime_error(command + ": " + out);
    return out;
}

// iproute2's ip, by its path: the namespaces are made with it, and the busybox shell of
// the virtual machine would run busybox's own ip, which knows none, for a bare "ip".
inline const std::string kIproute2 = "/sbin/ip";

// A network namespace with a WireGuard device in it: a kernel device created there, or
// wireguard-go started inside it, whose control socket is the host's all the same.
class NamespaceHost {
public:
    explicit NamespaceHost(const std::string& tag)
        : netns_(uniqueInterfaceName("wns" + tag)), device_(uniqueInterfaceName("wgs" + tag)) {
        mustRun(kIproute2 + " netns add " + netns_);
        fd_ = ::open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open network namespace " + netns_);
        mustRunInside("ip link set lo up");
    }
    ~NamespaceHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (kernelDevices()) runInside("ip link del " + device_ + " 2>/dev/null");
        if (fd_ >= 0) ::close(fd_);
        run(kIproute2 + " netns del " + netns_ + " 2>/dev/null");
    }
    NamespaceHost(const NamespaceHost&) = delete;
    NamespaceHost& operator=(const NamespaceHost&) = delete;

    void startDevice(const std::string& tunnelAddress) {
        if (kernelDevices()) {
            mustRunInside("ip link add " + device_ + " type wireguard");
        } else {
            startWireguardGo();
        }
        mustRunInside("ip addr add " + tunnelAddress + " dev " + device_ + " && ip link set " + device_ + " up");
    }

    // Calls fn on a thread that has entered the namespace: what it opens and what it starts
    // belong to the namespace. Cheaper than `ip netns exec`, which counts under emulation.
    template <class Fn>
    auto inside(Fn fn) const {
        std::optional<decltype(fn())> result;
        std::exception_ptr failure;
        std::thread([&] {
            try {
                if (::setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter network namespace " + netns_);
                result.emplace(fn());
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    std::string runInside(const std::string& command, int* status = nullptr) const {
        return inside([&] { return run(command, status); });
    }
    std::string mustRunInside(const std::string& command) const {
        return inside([&] { return mustRun(command); });
    }

    // A control handle that reaches the namespace's kernel devices: the kernel looks
    // devices up in the namespace of the netlink socket that asks.
    Result<wireguard::Control> openControl() const {
        return inside([] { return wireguard::Control::open(); });
    }

    // What the device knows of one peer.
    std::vector<std::string> peerLine(const std::string& publicKey) const {
        for (auto& line : inside([&] { return wgDump(device_); }))
            if (line.size() == 8 && line[0] == publicKey) return line;
        return {};
    }

    const std::string& netns() const { return netns_; }
    const std::string& device() const { return device_; }

private:
    void startWireguardGo() {
        const int spawned = inside([&] {
            const char* argv[] = {"wireguard-go", "-f", device_.c_str(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            const int spawned = posix_spawnp(&pid_, "wireguard-go", &actions, nullptr, const_cast<char**>(argv), environ);
            posix_spawn_file_actions_destroy(&actions);
            return spawned;
        });
        if (spawned != 0) throw std::runtime_error("cannot start wireguard-go");
        auto control = wireguard::Control::open();
        for (int attempt = 0; control && attempt < 300 && !control->getDevice(device_); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::string netns_, device_;
    int fd_ = -1;
    pid_t pid_ = -1;
};

// Joins two namespaces by a veth pair on 192.168.<subnet>.0/24, .1 on a's side.
inline void link(const NamespaceHost& a, const NamespaceHost& b, int subnet) {
    const std::string veth = uniqueInterfaceName("wve");
    const std::string net = "192.168." + std::to_string(subnet) + ".";
    mustRun(kIproute2 + " link add " + veth + "a netns " + a.netns() + " type veth peer name " + veth + "b netns " +
            b.netns());
    a.mustRunInside("ip addr add " + net + "1/24 dev " + veth + "a && ip link set " + veth + "a up");
    b.mustRunInside("ip addr add " + net + "2/24 dev " + veth + "b && ip link set " + veth + "b up");
}

// Joins a namespace to the host's own by a veth pair on net + "0/24" ("192.0.2." say):
// net + "1" on the host's side, net + "2" inside. The pair goes with the namespace.
inline void linkToHost(const NamespaceHost& inside, const std::string& net) {
    const std::string veth = uniqueInterfaceName("wvh");
    mustRun(kIproute2 + " link add " + veth + "a type veth peer name " + veth + "b netns " + inside.netns());
    mustRun(kIproute2 + " addr add " + net + "1/24 dev " + veth + "a && " + kIproute2 + " link set " + veth + "a up");
    inside.mustRunInside("ip addr add " + net + "2/24 dev " + veth + "b && ip link set " + veth + "b up");
}

}  // namespace wendal::test
