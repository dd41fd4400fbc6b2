/*
 * Converts keys and allowed-IP networks between their binary and text forms. Keys pass through
 * Base64 into a fixed-size array. Networks are split at the slash, the address is read by
 * inet_pton and the prefix by parsePrefixLength, and then the host bits are cleared, so two texts
 * for the same network compare equal.
 */
#include "wireguard/keys.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "base/base64.hpp"

namespace wendal::wireguard {
namespace {

// Go's net.ParseCIDR reads the prefix with leading zeros allowed and no sign.
std::optional<unsigned> parsePrefixLength(std::string_view digits, unsigned maximum) {
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps value small before the next multiplication, so a long
        // run of digits cannot wrap around.
        if (value > maximum) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<Key> decodeKey(std::string_view base64) {
    Key key{};
    if (!base64Decode(base64, key)) return std::nullopt;
    return key;
}

std::string encodeKey(const Key& key) {
    return base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<IpNetwork> parseNetwork(std::string_view text) {
    const Error invalid("invalid CIDR address: " + std::string(text));
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return invalid;
    const std::string address(text.substr(0, slash));
    // inet_pton stops at the first NUL and would judge only the text in front of it.
    if (address.find('\0') != std::string::npos) return invalid;

    IpNetwork network;
    network.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (inet_pton(network.family, address.c_str(), network.address.data()) != 1) return invalid;
    const unsigned bits = network.family == AF_INET ? 32 : 128;
    auto prefix = parsePrefixLength(text.substr(slash + 1), bits);
    if (!prefix) return invalid;
    network.prefixLength = static_cast<uint8_t>(*prefix);

    for (unsigned byte = 0; byte < bits / 8; ++byte) {
        // The network bits in this byte: /17 gives 8, 8, 1, 0, and a keep of 1 makes the mask
        // 0x80.
        const unsigned keep = *prefix > byte * 8 ? *prefix - byte * 8 : 0;
        if (keep < 8) network.address[byte] &= static_cast<uint8_t>(0xFF00u >> keep);
    }
    return network;
}

std::string formatNetwork(const IpNetwork& network) {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(network.family, network.address.data(), buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(network.prefixLength);
}

}  // namespace wendal::wireguard
