#pragma once
// Userspace WireGuard devices (wireguard-go) through their control socket
// /var/run/wireguard/<name>.sock, speaking the cross-platform text protocol.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::wg::uapi {

std::string socketPath(std::string_view interfaceName);

// One whole "set=1" operation, closing blank line included.
std::string buildSetRequest(const DeviceConfig& config);

// The outcome reported by the "errno=N" line that closes every answer.
Status parseAnswer(std::string_view answer);

// Both return nullopt when no userspace device of that name listens, and otherwise what
// the device answered.
std::optional<Status> getDevice(const std::string& interfaceName);
std::optional<Status> setDevice(const std::string& interfaceName, const DeviceConfig& config);

}  // namespace wendal::wg::uapi
