#pragma once
// What the host agent tells about one server's interface: whether its device runs, the
// state systemd has for its unit, and each peer's endpoint, latest handshake, transfer and
// allowed IPs, as the device reports them.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "database/records.hpp"
#include "wireguard/device.hpp"

namespace wendal::apiconfig {

struct InterfaceStatus {
    std::string wireguardInterface;
    bool up = false;          // a device of that name answers
    std::string activeState;  // the unit's ActiveState; empty where systemd could not be asked
    std::vector<wireguard::PeerState> peers;
};

// A missing device is not up and has no peers; one that answers but cannot be read is
// an error. systemd is asked at systemdAddress; a manager that cannot be reached or does
// not tell leaves the unit's state empty, since hosts without systemd run devices too.
Result<InterfaceStatus> readInterfaceStatus(const WendalServer& server, const std::string& systemdAddress);

// {"wireguardInterface":..,"up":..,"activeState":..,"peers":[{"publicKey":..,"endpoint":..,
// "latestHandshake":..,"receivedBytes":..,"sentBytes":..,"allowedIps":[..]}, ...]} and a
// line feed; keys in base64, handshakes in seconds since the epoch (0: never).
std::string statusJson(const InterfaceStatus& status);

}  // namespace wendal::apiconfig
