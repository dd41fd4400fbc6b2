/*
 * Checks goQuote on short escapes, control bytes, multi-byte text, an invalid byte and an
 * unprintable separator.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace wendal {
namespace {

TEST(GoQuote, EscapesLikeGo) {
    struct Case {
        std::string in, out;
    };
    // The NUL case passes its length, because a std::string built from the bare literal would end
    // at that byte.
    for (const auto& c : std::vector<Case>{
             {"bogus", "\"bogus\""},
             {"a\"b\\c", "\"a\\\"b\\\\c\""},
             {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
             {std::string("nul\0x", 5), "\"nul\\x00x\""},
             {"\x7f\x1b", "\"\\x7f\\x1b\""},
             {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
             {"bad \xff byte", "\"bad \\xff byte\""},
             {"\xe2\x80\xa8", "\"\\u2028\""},
         }) {
        EXPECT_EQ(goQuote(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace wendal
