/*
 * Checks trim and trimEnd side by side on the same inputs, then hasLineBreak, with the set of
 * blanks varied to show that it alone decides what is cut.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace wendal {
namespace {

TEST(Text, Trim) {
    struct Case {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
        std::string_view trimmedEnd;
    };
    // NUL is not among the blanks, so the last case comes back whole; its explicit length keeps
    // the view from ending at the first NUL.
    const Case cases[] = {
        {"", kAsciiSpace, "", ""},
        {" \t\n\v\f\r", kAsciiSpace, "", ""},
        {" \t", kSpaceAndTab, "", ""},
        {"a", kSpaceAndTab, "a", "a"},
        {" \ta b\t ", kSpaceAndTab, "a b", " \ta b"},
        // Only the caller's blanks go: HTTP's whitespace leaves a line feed.
        {"\n a \n", kSpaceAndTab, "\n a \n", "\n a \n"},
        {"\n a \r\n", kAsciiSpace, "a", "\n a"},
        {std::string_view("\0a\0", 3), kAsciiSpace, std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << c.text;
        EXPECT_EQ(trimEnd(c.text, c.blanks), c.trimmedEnd) << c.text;
    }
}

TEST(Text, HasLineBreak) {
    // The first element fixes the pair type for the others.
    for (auto [text, expected] : {std::pair{"", false}, {"a b\t", false}, {"a\nb", true}, {"a\r", true}, {"\n", true}})
        EXPECT_EQ(hasLineBreak(text), expected) << text;
}

}  // namespace
}  // namespace wendal
