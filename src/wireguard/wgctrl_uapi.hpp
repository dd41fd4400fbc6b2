#pragma once
// Userspace WireGuard devices (wireguard-go) through their control socket
// /var/run/wireguard/<name>.sock, speaking the cross-platform text protocol.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::wg::uapi {

using Deadline = std::chrono::steady_clock::time_point;

std::string socketPath(std::string_view interfaceName);

// One whole "set=1" operation, closing blank line included.
std::string buildSetRequest(const DeviceChange& change);

// The outcome reported by the "errno=N" line that closes every answer.
Status parseAnswer(std::string_view answer);
// The device an answer to "get=1" describes.
Result<DeviceState> parseDevice(std::string_view answer);

// All return nullopt when no userspace device of that name listens, and otherwise what
// the device answered. A device that has not answered by the deadline is an error.
std::optional<Status> getDevice(const std::string& interfaceName);
std::optional<Result<DeviceState>> readDevice(const std::string& interfaceName, Deadline deadline);
std::optional<Status> setDevice(const std::string& interfaceName, const DeviceChange& change, Deadline deadline);

}  // namespace wendal::wg::uapi
