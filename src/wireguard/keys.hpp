#pragma once
// The values a WireGuard device is configured with: 32-byte keys and allowed-IP networks,
// converted from and to the text forms stored in the database and shown to people.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wendal::wireguard {

using Key = std::array<uint8_t, 32>;

// Standard Base64 that decodes to exactly 32 bytes: 44 characters, the last one '='.
// Anything else (other lengths, URL-safe alphabet, blanks) is not a key.
std::optional<Key> decodeKey(std::string_view base64);
std::string encodeKey(const Key& key);

struct IpNetwork {
    int family = 0;                      // AF_INET or AF_INET6
    std::array<uint8_t, 16> address{};   // IPv4 uses the first 4 bytes
    uint8_t prefixLength = 0;

    bool operator==(const IpNetwork&) const = default;
};

// "address/prefix-length", IPv4 or IPv6, masked to the prefix: "10.8.0.5/24" gives
// 10.8.0.0/24. The error reads "invalid CIDR address: <text>", the wording Go's
// net.ParseCIDR uses, because operators know it from the tools this server replaces.
Result<IpNetwork> parseNetwork(std::string_view text);
std::string formatNetwork(const IpNetwork& network);

}  // namespace wendal::wireguard
