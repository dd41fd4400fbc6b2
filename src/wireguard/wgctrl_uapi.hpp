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

std::string socketPath(std::string_view interfaceName);

// One whole "set=1" operation, closing blank line included.
std::string buildSetRequest(const DeviceChange& change);

// The outcome reported by the "errno=N" line that closes every answer.
Status parseAnswer(std::string_view answer);
// The device an answer to "get=1" describes.
Result<DeviceState> parseDevice(std::string_view answer);

// All return nullopt when no userspace device of that name listens, and otherwise what
// the device answered. A device that neither takes in nor sends anything for silenceLimit
// is taken to hang, and that is an error; a slow one that keeps going is waited for.
std::optional<Status> getDevice(const std::string& interfaceName);
std::optional<Result<DeviceState>> readDevice(const std::string& interfaceName, std::chrono::milliseconds silenceLimit);
std::optional<Status> setDevice(const std::string& interfaceName, const DeviceChange& change,
                                std::chrono::milliseconds silenceLimit);

}  // namespace wendal::wg::uapi
