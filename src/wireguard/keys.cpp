#include "wireguard/keys.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace wendal::wireguard {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kEncodedKeyLength = 44;

int base64Value(char c) {
    size_t at = kBase64Alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Go's net.ParseCIDR reads the prefix with leading zeros allowed and no sign.
std::optional<unsigned> parsePrefixLength(std::string_view digits, unsigned maximum) {
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > maximum) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<Key> decodeKey(std::string_view base64) {
    if (base64.size() != kEncodedKeyLength || base64.back() != '=') return std::nullopt;
    Key key{};
    uint32_t bits = 0;
    int pending = 0;
    size_t out = 0;
    for (char c : base64.substr(0, kEncodedKeyLength - 1)) {
        int value = base64Value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            key[out++] = static_cast<uint8_t>(bits >> pending);
            bits &= (1u << pending) - 1;
        }
    }
    // The two bits left over are ignored, as Go's (non-strict) decoder does.
    return key;
}

std::string encodeKey(const Key& key) {
    std::string text;
    text.reserve(kEncodedKeyLength);
    size_t i = 0;
    for (; i + 3 <= key.size(); i += 3) {
        uint32_t group = (uint32_t{key[i]} << 16) | (uint32_t{key[i + 1]} << 8) | key[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += kBase64Alphabet[(group >> shift) & 0x3F];
    }
    // 32 = 10 * 3 + 2: the last two bytes make three characters and one '='.
    uint32_t group = (uint32_t{key[i]} << 16) | (uint32_t{key[i + 1]} << 8);
    text += kBase64Alphabet[(group >> 18) & 0x3F];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += kBase64Alphabet[(group >> 6) & 0x3F];
    text += '=';
    return text;
}

Result<IpNetwork> parseNetwork(std::string_view text) {
    const Error invalid("invalid CIDR address: " + std::string(text));
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return invalid;
    const std::string address(text.substr(0, slash));
    if (address.find('\0') != std::string::npos) return invalid;

    IpNetwork network;
    network.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (inet_pton(network.family, address.c_str(), network.address.data()) != 1) return invalid;
    const unsigned bits = network.family == AF_INET ? 32 : 128;
    auto prefix = parsePrefixLength(text.substr(slash + 1), bits);
    if (!prefix) return invalid;
    network.prefixLength = static_cast<uint8_t>(*prefix);

    for (unsigned byte = 0; byte < bits / 8; ++byte) {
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
