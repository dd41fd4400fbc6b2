#pragma once
// Making the host's WireGuard interface follow its configuration: start the wg-quick unit
// when the device is missing, otherwise bring key, port and peers of the running device
// to the configuration, changing only what differs so that unchanged peers stay connected.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "database/records.hpp"
#include "wireguard/device.hpp"

namespace wendal::wireguard {

class Control;

std::string unitName(const WendalServer& server);

// How long the start of a unit may take before it counts as failed: systemd's own default
// start timeout, after which systemd itself gives up on the unit.
constexpr std::chrono::seconds kStartJobLimit{90};

// Enables the unit, starts it and waits for the start job's result. systemdAddress is the
// manager's D-Bus address (kSystemdAddress on a real host).
Status startWireguard(const WendalServer& server, const std::string& systemdAddress,
                      std::chrono::milliseconds startLimit = kStartJobLimit);
// Brings the running device to the server's configuration by changing only what differs,
// so that unchanged peers keep their sessions and endpoints. `current` is what reading the
// device gave (Control::findDevice); a configuration that does not parse fails first.
Status updateWireguard(const WendalServer& server, const std::vector<Client>& clients,
                       const Result<DeviceState>& current, Control& control);

// What updateWireguard brings the device to: enabled clients only, keys decoded, allowed
// IPs masked. A public or private key or an allowed IP that does not parse fails it.
Result<DeviceConfig> buildDeviceConfig(const WendalServer& server, const std::vector<Client>& clients);

// The peer one client makes, enabled or not: its key decoded, its allocated IPs masked.
// A public key or an allowed IP that does not parse fails it.
Result<PeerConfig> buildPeerConfig(const Client& client, uint16_t keepalive);

// Disables the unit, stops it and waits for the stop job to finish.
Status removeWireguard(const WendalServer& server, const std::string& systemdAddress);

}  // namespace wendal::wireguard
