#pragma once
// Making the host's WireGuard interface follow its configuration: start the wg-quick unit
// when the device is missing, otherwise bring key, port and peers of the running device
// to the configuration, changing only what differs so that unchanged peers stay connected.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "database/records.hpp"

namespace wendal::wg {
class Control;
struct DeviceConfig;
}  // namespace wendal::wg

namespace wendal::wireguard {

std::string unitName(const WendalServer& server);

// How long the start of a unit may take before it counts as failed: systemd's own default
// start timeout, after which systemd itself gives up on the unit.
constexpr std::chrono::seconds kStartJobLimit{90};

Status startOrUpdateWireguard(const WendalServer& server, const std::vector<Client>& clients);
// Enables the unit, starts it and waits for the start job's result.
Status startWireguard(const WendalServer& server, std::chrono::milliseconds startLimit = kStartJobLimit);
Status updateWireguard(const WendalServer& server, const std::vector<Client>& clients, wg::Control& control);

// What updateWireguard brings the device to: enabled clients only, keys decoded, allowed
// IPs masked. A public or private key or an allowed IP that does not parse fails it, before
// the device is read.
Result<wg::DeviceConfig> buildDeviceConfig(const WendalServer& server, const std::vector<Client>& clients);

// Disables and stops the unit, then removes the file. A missing file fails at once.
Status DeleteConfig(const WendalServer& server);
// Disables the unit, stops it and waits for the stop job to finish.
Status removeWireguard(const WendalServer& server);

}  // namespace wendal::wireguard
