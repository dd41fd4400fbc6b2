#pragma once
// wireguard-tools and wireguard-go, driven from tests.
#include <string>
#include <vector>

namespace wendal::test {

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};
KeyPair generateKeyPair();
std::string generatePresharedKey();

// Runs a shell command; gives its standard output, and its exit status through `status`.
std::string run(const std::string& command, int* status = nullptr);

// A name of at most 15 characters, unique to this process and call.
std::string uniqueInterfaceName(const std::string& prefix);

// `wg show <iface> dump` split into lines of tab-separated fields; empty when the device
// does not exist.
std::vector<std::vector<std::string>> wgDump(const std::string& iface);

bool deviceExists(const std::string& iface);

// Whether the live device tests run against kernel devices (WENDAL_TEST_KERNEL_DEVICES=1,
// inside the virtual machine of tests/wireguard/kernel) instead of wireguard-go ones.
bool kernelDevices();

// A userspace device run by wireguard-go, ended by PID when this object goes away.
class UserspaceDevice {
public:
    // Started in the network namespace netns (`ip netns`) when one is named; its control
    // socket is the host's all the same.
    explicit UserspaceDevice(std::string name, const std::string& netns = "");
    ~UserspaceDevice();
    UserspaceDevice(const UserspaceDevice&) = delete;
    UserspaceDevice& operator=(const UserspaceDevice&) = delete;
    const std::string& name() const { return name_; }
    int pid() const { return pid_; }

private:
    std::string name_;
    int pid_ = -1;
};

}  // namespace wendal::test
