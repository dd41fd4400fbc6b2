#pragma once
// Small text helpers shared by the parsers of headers, templates and settings. Each
// caller names the blanks it strips: the protocols differ on what counts as one.
#include <string_view>

namespace wendal {

// Space and horizontal tab: HTTP's optional whitespace (RFC 9110 section 5.6.3).
inline constexpr std::string_view kSpaceAndTab = " \t";
// The six ASCII white-space characters of C's isspace and Go's strings.TrimSpace (for
// ASCII text).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// text without leading and trailing characters of blanks.
inline std::string_view trim(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// text without trailing characters of blanks.
inline std::string_view trimEnd(std::string_view text, std::string_view blanks) {
    const size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// The blanks wg drops from within a line: white space that does not end one.
inline constexpr std::string_view kBlanksWithinLine = " \t\v\f";

// Nothing but characters of blanks, or nothing at all.
inline bool onlyBlanks(std::string_view text, std::string_view blanks) {
    return text.find_first_not_of(blanks) == std::string_view::npos;
}

// A carriage return or line feed, which would end a line of a line-based format early.
inline bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace wendal
