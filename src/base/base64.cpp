/*
 * Converts bytes to padded Base64 text and back. Both directions rest on one alphabet string: the
 * encoder indexes it, the decoder looks characters up in a reverse table built from it at compile
 * time. The decoder settles length and padding before it writes a byte.
 */
#include "base/base64.hpp"

#include <array>

namespace wendal {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, -1 for a byte outside it ("=" included).
constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    // Zero would not do as the filler, since it is the value of "A".
    values.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < bytes.size()) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64Decode(std::string_view text, std::span<uint8_t> out) {
    // This equality also bounds the writes below and keeps size() - padding from wrapping.
    if (text.size() != (out.size() + 2) / 3 * 4) return false;
    // The padding the encoding of out.size() bytes ends with; every other character must
    // be of the alphabet.
    const size_t padding = (3 - out.size() % 3) % 3;
    for (size_t k = text.size() - padding; k < text.size(); ++k)
        if (text[k] != '=') return false;
    uint32_t bits = 0;
    int pending = 0;
    size_t written = 0;
    for (char c : text.substr(0, text.size() - padding)) {
        const int value = kValues[static_cast<unsigned char>(c)];
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            // For "Zg==", 25 and 32 give bits 1632 with 12 pending; shifting by the remaining 4
            // yields 102, "f".
            out[written++] = static_cast<uint8_t>(bits >> pending);
            bits &= (1u << pending) - 1;
        }
    }
    return true;
}

}  // namespace wendal
