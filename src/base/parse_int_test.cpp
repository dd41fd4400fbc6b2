/*
 * Runs parseInt64 over a table of texts and compares either the value or the exact failure
 * message. The table sits on both sides of each int64 limit and mixes syntax faults with overlong
 * digits.
 */
#include "base/parse_int.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wendal {
namespace {

TEST(ParseInt64, SignedDecimalOnly) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr const char* kSyntax = "invalid syntax";
    constexpr const char* kRange = "value out of range";
    // Either a value or the failure's message.
    struct Case {
        const char* text;
        int64_t value;
        // Null marks a text that must parse; value is then compared.
        const char* failure = nullptr;
    };
    const Case cases[] = {
        {"0", 0}, {"-0", 0}, {"+7", 7}, {"-7", -7}, {"007", 7},
        {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
        {"", 0, kSyntax}, {"+", 0, kSyntax}, {"-", 0, kSyntax}, {"1 ", 0, kSyntax}, {" 1", 0, kSyntax},
        {"1e3", 0, kSyntax}, {"0x10", 0, kSyntax}, {"abc", 0, kSyntax}, {"5a", 0, kSyntax}, {"+-1", 0, kSyntax}, {"1.5", 0, kSyntax},
        // Text that is not a number at all says so, however long its digits run.
        {"99999999999999999999x", 0, kSyntax},
        {"9223372036854775808", 0, kRange}, {"-9223372036854775809", 0, kRange},
        {"99999999999999999999999", 0, kRange},
    };
    for (const Case& c : cases) {
        Result<int64_t> n = parseInt64(c.text);
        // This must stop the test: past a mismatch, the message below could be compared with a
        // null failure.
        ASSERT_EQ(n.ok(), c.failure == nullptr) << c.text;
        // value and error are read only on their own branch, as Result asserts otherwise.
        if (n) {
            EXPECT_EQ(*n, c.value) << c.text;
        } else {
            EXPECT_EQ(n.error().message, c.failure) << c.text;
        }
    }
}

}  // namespace
}  // namespace wendal
