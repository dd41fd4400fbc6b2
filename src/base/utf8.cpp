/*
 * Validates and decodes single UTF-8 sequences; utf8CodePoint relies on a length that
 * utf8SequenceLength has approved.
 */
#include "base/utf8.hpp"

namespace wendal {

size_t utf8SequenceLength(std::string_view s, size_t i) {
    // Past the end this gives 0, which is no continuation byte, so a truncated sequence fails.
    auto byte = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
    const unsigned b0 = byte(0);
    if (i < s.size() && b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    // E0 and ED need narrower second bytes, against overlong forms and surrogates, and must
    // precede the general range.
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

uint32_t utf8CodePoint(std::string_view s, size_t i, size_t length) {
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    if (length == 1) return byte(0);
    // For E2 82 AC the steps are 0x2, 0x82, 0x20AC.
    uint32_t rune = byte(0) & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) rune = (rune << 6) | (byte(k) & 0x3F);
    return rune;
}

}  // namespace wendal
