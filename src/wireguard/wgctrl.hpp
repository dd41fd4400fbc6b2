#pragma once
// One handle that reaches every WireGuard device of the host: kernel devices through the
// generic-netlink family "wireguard", userspace ones (wireguard-go) through their control
// socket /var/run/wireguard/<name>.sock. Devices are found by interface name.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wireguard/keys.hpp"

struct mnl_socket;

namespace wendal::wg {

struct PeerConfig {
    Key publicKey{};
    std::optional<Key> presharedKey;   // none: the peer has no preshared key
    uint16_t persistentKeepalive = 0;  // seconds; 0 switches keepalive off
    std::vector<IpNetwork> allowedIps;
};

// The state a device is to have: key, port and the complete peer set, in list order.
// Endpoints and the firewall mark are not part of it: the device keeps whatever it has.
struct DeviceConfig {
    Key privateKey{};
    uint16_t listenPort = 0;
    std::vector<PeerConfig> peers;
};

// A device as it reads back. An all-zero key stands for none.
struct PeerState {
    Key publicKey{};
    Key presharedKey{};
    uint16_t persistentKeepalive = 0;
    std::vector<IpNetwork> allowedIps;

    bool operator==(const PeerState&) const = default;
};

struct DeviceState {
    Key privateKey{};
    uint16_t listenPort = 0;
    std::vector<PeerState> peers;

    bool operator==(const DeviceState&) const = default;
};

// What one set-device request changes; whatever it does not name stays as it is.
struct PeerChange {
    Key publicKey{};  // the peer is created when the device does not have it
    bool remove = false;
    std::optional<Key> presharedKey{};  // all zero: the peer's preshared key is removed
    std::optional<uint16_t> persistentKeepalive{};
    bool replaceAllowedIps = false;  // the list below becomes the peer's whole set
    std::vector<IpNetwork> allowedIps{};
};

struct DeviceChange {
    std::optional<Key> privateKey{};
    std::optional<uint16_t> listenPort{};
    bool replacePeers = false;  // every peer not listed below is removed first
    std::vector<PeerChange> peers{};

    bool empty() const { return !privateKey && !listenPort && !replacePeers && peers.empty(); }
};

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
    Status setDevice(const std::string& name, const DeviceChange& change);
    // Brings the device to `config` by changing only what differs from what it holds, so
    // that unchanged peers keep their sessions and endpoints. The end state is the one
    // a request replacing every peer by `config.peers` in list order would give.
    Status configureDevice(const std::string& name, const DeviceConfig& config);

private:
    struct SocketCloser {
        void operator()(mnl_socket* socket) const;
    };
    using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

    Control(Socket socket, std::chrono::milliseconds timeLimit) : socket_(std::move(socket)), timeLimit_(timeLimit) {}
    // The operations on a name already checked.
    Result<DeviceState> readChecked(const std::string& name);
    Status setChecked(const std::string& name, const DeviceChange& change);

    Socket socket_;
    std::chrono::milliseconds timeLimit_;
    uint16_t familyId_ = 0;  // 0: the kernel has no "wireguard" family
    uint32_t sequence_ = 0;
};

}  // namespace wendal::wg
