/*
 * Runs holdsServerErrorStatus over a table of texts, printing the text of a case that fails.
 */
#include "api/ui/authorization.hpp"

#include <gtest/gtest.h>

namespace wendal::apiui {
namespace {

TEST(ServerErrorStatus, NumberFrom500To599AsAWord) {
    struct Case {
        const char* text;
        bool holds;
    };
    // Brackets, dots, "=" and "-" may touch the number; a letter, digit or underscore may not. So
    // "server_error-500" holds while "_503" does not, and the port 5443 is no match although it
    // contains 544.
    const Case cases[] = {
        {"http status not ok: 503 Service Unavailable <html>", true},
        {"500", true},
        {"x 599", true},
        {"(502)", true},
        {"status=504.", true},
        {"ErrorType=server_error-500", true},
        {"http status not ok: 400 Bad Request", false},
        {"600 and 499", false},
        {"5000", false},
        {"1500", false},
        {"a500", false},
        {"500b", false},
        {"_503", false},
        {"50", false},
        {"Post \"https://127.0.0.1:5443/token/introspection\": Connection refused", false},
    };
    for (const Case& c : cases) EXPECT_EQ(holdsServerErrorStatus(c.text), c.holds) << c.text;
}

}  // namespace
}  // namespace wendal::apiui
