#pragma once
// Kernel WireGuard devices through the generic-netlink family "wireguard": one socket,
// requests numbered on it, the kernel's refusals read in one place. Names come checked.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "wireguard/device.hpp"

struct mnl_socket;

namespace wendal::wireguard {

class KernelDevices {
public:
    // Succeeds when the kernel has no WireGuard support too; then no device is found. A
    // later request fails when the kernel stays silent for silenceLimit.
    static Result<KernelDevices> open(std::chrono::milliseconds silenceLimit);

    // Success iff the kernel has a device of that name.
    Status getDevice(const std::string& name);
    Result<DeviceState> readDevice(const std::string& name);
    // nullopt when the lookup fails, whatever the reason; otherwise the device, or why its
    // answer could not be read.
    std::optional<Result<DeviceState>> findDevice(const std::string& name);
    Status setDevice(const std::string& name, const DeviceChange& change);

private:
    struct SocketCloser {
        void operator()(mnl_socket* socket) const;
    };
    using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

    KernelDevices(Socket socket, std::chrono::milliseconds silenceLimit)
        : socket_(std::move(socket)), silenceLimit_(silenceLimit) {}
    // The dump of one device; unreadable tells a reply that did not parse from a failed lookup.
    Result<DeviceState> dump(const std::string& name, bool& unreadable);

    Socket socket_;
    std::chrono::milliseconds silenceLimit_;
    uint16_t familyId_ = 0;  // 0: the kernel has no "wireguard" family
    uint32_t sequence_ = 0;
};

}  // namespace wendal::wireguard
