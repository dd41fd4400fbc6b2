#pragma once
// One handle that reaches every WireGuard device of the host: kernel devices through the
// generic-netlink family "wireguard", userspace ones (wireguard-go) through their control
// socket /var/run/wireguard/<name>.sock. Devices are found by interface name.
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
    uint16_t persistentKeepalive = 0;  // seconds; always sent, 0 switches keepalive off
    std::vector<IpNetwork> allowedIps;
};

// What a set-device request carries. Endpoints, firewall mark and peer flags are never
// sent: the device keeps whatever it has for those.
struct DeviceConfig {
    Key privateKey{};
    uint16_t listenPort = 0;
    bool replacePeers = true;  // the peer list becomes the device's complete peer set
    std::vector<PeerConfig> peers;
};

class Control {
public:
    // Succeeds when the kernel has no WireGuard support too; then only userspace devices
    // are reachable.
    static Result<Control> open();

    // Success iff a device of that name answers, userspace or kernel.
    Status getDevice(const std::string& name);
    Status configureDevice(const std::string& name, const DeviceConfig& config);

private:
    struct SocketCloser {
        void operator()(mnl_socket* socket) const;
    };
    using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

    Control(Socket socket, uint16_t familyId) : socket_(std::move(socket)), familyId_(familyId) {}
    uint32_t nextSequence() { return ++sequence_; }

    Socket socket_;
    uint16_t familyId_ = 0;  // 0: the kernel has no "wireguard" family
    uint32_t sequence_ = 0;
};

}  // namespace wendal::wg
