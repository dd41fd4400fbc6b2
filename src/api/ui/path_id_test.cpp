/*
 * Pins down which texts parseId takes as an id and which error the others give: a table of
 * accepted texts with their values, then one of refused texts with their exact messages. Bad
 * syntax and a number beyond 64 bits are told apart, and both errors carry a NumError with the
 * text as it came.
 */
#include "api/ui/path_id.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wendal::apiui {
namespace {

TEST(ParseId, DecimalSixtyFourBitOnly) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Good {
        const char* text;
        int64_t value;
    };
    // Either sign and leading zeros are accepted, and the zeros do not switch the base. The last
    // two texts are the very ends of int64_t.
    for (const Good& g : {Good{"7", 7}, Good{"+7", 7}, Good{"-7", -7}, Good{"007", 7},
                          Good{"9223372036854775807", kMax}, Good{"-9223372036854775808", kMin}}) {
        Result<int64_t> id = parseId(g.text);
        ASSERT_TRUE(id.ok()) << g.text;
        EXPECT_EQ(*id, g.value) << g.text;
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // The last three are well-formed numbers, one past either end and one far beyond, so they must
    // give the range message and not the syntax one.
    for (const Bad& b : {Bad{"", "strconv.Atoi: parsing \"\": invalid syntax"},
                         Bad{"-", "strconv.Atoi: parsing \"-\": invalid syntax"},
                         Bad{"1.5", "strconv.Atoi: parsing \"1.5\": invalid syntax"},
                         Bad{" 1", "strconv.Atoi: parsing \" 1\": invalid syntax"},
                         Bad{"0x10", "strconv.Atoi: parsing \"0x10\": invalid syntax"},
                         Bad{"+-1", "strconv.Atoi: parsing \"+-1\": invalid syntax"},
                         Bad{"9223372036854775808", "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
                         Bad{"-9223372036854775809", "strconv.Atoi: parsing \"-9223372036854775809\": value out of range"},
                         Bad{"99999999999999999999999", "strconv.Atoi: parsing \"99999999999999999999999\": value out of range"}}) {
        Result<int64_t> id = parseId(b.text);
        ASSERT_FALSE(id.ok()) << b.text;
        EXPECT_EQ(id.error().message, b.message);
        ASSERT_NE(id.error().as<NumError>(), nullptr);
        EXPECT_EQ(id.error().as<NumError>()->num, b.text);
    }
}

}  // namespace
}  // namespace wendal::apiui
