#include "base/quote.hpp"

#include <cstdint>
#include <cstdio>

namespace wendal {
namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& rune) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    if (n == 1) {
        rune = c;
        return 1;
    }
    rune = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (b(k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (rune < kMin[n] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return n;
}

// Close enough to Go's unicode.IsPrint for the characters that show up in practice.
bool printable(uint32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0x9F) return false;
    return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF && !(r >= 0xE000 && r <= 0xF8FF);
}

}  // namespace

std::string goQuote(std::string_view text) {
    std::string out = "\"";
    char buf[16];
    for (size_t i = 0; i < text.size();) {
        uint32_t r = 0;
        size_t n = decodeRune(text, i, r);
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        switch (r) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (printable(r)) {
                    out.append(text.substr(i, n));
                } else if (r < 0x20 || r == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", r);
                    out += buf;
                } else if (r < 0x10000) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", r);
                    out += buf;
                } else {
                    std::snprintf(buf, sizeof buf, "\\U%08x", r);
                    out += buf;
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace wendal
