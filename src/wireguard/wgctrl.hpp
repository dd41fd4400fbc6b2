#pragma once
// One handle that reaches every WireGuard device of the host: kernel devices through the
// generic-netlink family "wireguard", userspace ones (wireguard-go) through their control
// socket /var/run/wireguard/<name>.sock. Devices are found by interface name.
#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "wireguard/device.hpp"
#include "wireguard/wgctrl_kernel.hpp"

namespace wendal::wireguard {

// How long a device may stay silent, neither taking in any of a request nor answering,
// before it is taken to hang. The limit is not one for the whole operation: wireguard-go
// needs about 3 s to take in 10,000 new peers on a quiet machine and several times that on
// a busy one, reading the request all along, and such a device is waited for.
constexpr std::chrono::milliseconds kDeviceTimeLimit{20'000};

class Control {
public:
    // Succeeds when the kernel has no WireGuard support too; then only userspace devices
    // are reachable. A later operation fails when the device stays silent for timeLimit.
    static Result<Control> open(std::chrono::milliseconds timeLimit = kDeviceTimeLimit);

    // Success iff a device of that name answers, userspace or kernel.
    Status getDevice(const std::string& name);
    Result<DeviceState> readDevice(const std::string& name);
    // Looks the device up and reads it in one go: nullopt when no device of that name
    // answers (a name no interface can have included), otherwise what reading it gave.
    std::optional<Result<DeviceState>> findDevice(const std::string& name);
    Status setDevice(const std::string& name, const DeviceChange& change);
    // Brings the device to `config` by changing only what differs from what it holds, so
    // that unchanged peers keep their sessions and endpoints. The end state is the one
    // a request replacing every peer by `config.peers` in list order would give.
    Status configureDevice(const std::string& name, const DeviceConfig& config);

private:
    Control(KernelDevices kernel, std::chrono::milliseconds timeLimit) : kernel_(std::move(kernel)), timeLimit_(timeLimit) {}
    // The operations on a name already checked.
    Result<DeviceState> readChecked(const std::string& name);
    Status setChecked(const std::string& name, const DeviceChange& change);

    KernelDevices kernel_;
    std::chrono::milliseconds timeLimit_;
};

}  // namespace wendal::wireguard
