#include "api/config/routes.hpp"

#include <gtest/gtest.h>

namespace wendal::apiconfig {
namespace {

TEST(ConfigListenerToken, ComparesTheWholeHeader) {
    struct Case {
        std::string header, token;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {"Bearer secret", "secret", true},
             {"bearer secret", "secret", false},
             {"Bearer secret2", "secret", false},
             {"Bearer secre", "secret", false},
             {"Bearer  secret", "secret", false},
             {"", "secret", false},
             {"Bearer ", "", false},
             {"", "", false},
         }) {
        EXPECT_EQ(authorized(c.header, c.token), c.ok) << "'" << c.header << "' vs '" << c.token << "'";
    }
}

TEST(ConfigListenerId, SignedDecimalInRange) {
    struct Case {
        std::string text;
        bool ok;
        int64_t id;
    };
    for (const auto& c : std::vector<Case>{
             {"5", true, 5},
             {"+5", true, 5},
             {"-5", true, -5},
             {"007", true, 7},
             {"9223372036854775807", true, INT64_MAX},
             {"-9223372036854775808", true, INT64_MIN},
             {"9223372036854775808", false, 0},
             {"-9223372036854775809", false, 0},
             {"abc", false, 0},
             {"5a", false, 0},
             {" 5", false, 0},
             {"+", false, 0},
             {"", false, 0},
             {"0x10", false, 0},
         }) {
        int64_t id = 0;
        EXPECT_EQ(parseServerId(c.text, id), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
}

}  // namespace
}  // namespace wendal::apiconfig
