/*
 * Table test of the bearer check: one exact match, then headers that differ in case, length or
 * spacing.
 */
#include "api/config/routes.hpp"

#include <gtest/gtest.h>

namespace wendal::apiconfig {
namespace {

TEST(ConfigListenerToken, ComparesTheWholeHeader) {
    struct Case {
        std::string header, token;
        bool ok;
    };
    // The last two rows have an empty token; "Bearer " would equal scheme plus token there, so
    // only the early refusal makes it false.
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

}  // namespace
}  // namespace wendal::apiconfig
