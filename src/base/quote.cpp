/*
 * Walks the text one UTF-8 sequence at a time and copies it between double quotes, replacing what
 * would not show plainly. Short escapes are tried first, then printable() decides between a plain
 * copy and a numeric escape.
 */
#include "base/quote.hpp"

#include <cstdint>
#include <cstdio>

#include "base/utf8.hpp"

namespace wendal {
namespace {

// Close enough to Go's unicode.IsPrint for the characters that show up in practice.
bool printable(uint32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0x9F) return false;
    // Soft hyphen, line and paragraph separators, byte order mark and private use characters are
    // escaped too.
    return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF && !(r >= 0xE000 && r <= 0xF8FF);
}

}  // namespace

std::string goQuote(std::string_view text) {
    std::string out = "\"";
    char buf[16];
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text, i);
        // Only one byte is consumed, so E2 82 followed by "x" gives \xe2\x82x.
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        uint32_t r = utf8CodePoint(text, i, n);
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
