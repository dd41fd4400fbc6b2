#pragma once
// Userspace WireGuard devices (wireguard-go) through their control socket
// /var/run/wireguard/<name>.sock, speaking the cross-platform text protocol.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "wireguard/device.hpp"

namespace wendal::wireguard {

std::string uapiSocketPath(std::string_view interfaceName);

// One whole "set=1" operation, closing blank line included.
std::string buildUapiSetRequest(const DeviceChange& change);

// The outcome reported by the "errno=N" line that closes every answer.
Status parseUapiAnswer(std::string_view answer);
// The device an answer to "get=1" describes.
Result<DeviceState> parseUapiDevice(std::string_view answer);

// All return nullopt when no userspace device of that name listens, and otherwise what
// the device answered. A device that neither takes in nor sends anything for silenceLimit
// is taken to hang, and that is an error; a slow one that keeps going is waited for.
std::optional<Status> uapiGetDevice(const std::string& interfaceName);
std::optional<Result<DeviceState>> uapiReadDevice(const std::string& interfaceName,
                                                  std::chrono::milliseconds silenceLimit);
std::optional<Status> uapiSetDevice(const std::string& interfaceName, const DeviceChange& change,
                                    std::chrono::milliseconds silenceLimit);

}  // namespace wendal::wireguard
