#pragma once
// What a WireGuard device holds and what is asked of it, as plain values: the state to
// bring it to, the state it reads back, and one request's change. The control facade and
// both back ends (UAPI text protocol, kernel netlink) share these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/keys.hpp"

namespace wendal::wireguard {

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

// What a device reports of a peer's traffic. It is read, never configured: changes of a
// device leave it out.
struct PeerActivity {
    std::string endpoint;         // "address:port", "[address]:port" for IPv6; empty: none known yet
    int64_t latestHandshake = 0;  // seconds since the epoch; 0: never
    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;

    bool operator==(const PeerActivity&) const = default;
};

// A device as it reads back. An all-zero key stands for none.
struct PeerState {
    Key publicKey{};
    Key presharedKey{};
    uint16_t persistentKeepalive = 0;
    std::vector<IpNetwork> allowedIps;
    PeerActivity activity{};

    // Two reads of a peer are equal when they configure it alike: its traffic since then
    // is no part of that.
    bool operator==(const PeerState& other) const {
        return publicKey == other.publicKey && presharedKey == other.presharedKey &&
               persistentKeepalive == other.persistentKeepalive && allowedIps == other.allowedIps;
    }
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

}  // namespace wendal::wireguard
