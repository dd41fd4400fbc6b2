#include "api/ui/authorization.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace wendal::apiui {
namespace {

TEST(ServerErrorStatus, NumberFrom500To599AsAWord) {
    struct Case {
        const char* text;
        bool holds;
    };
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

TEST(ProviderSettingsTest, IntrospectionConnectionsFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::size_t connections;  // 0: refused
    };
    const Case cases[] = {
        {nullptr, 16}, {"", 16}, {"1", 1}, {"64", 64},
        {"0", 0}, {"-1", 0}, {"4 ", 0}, {" 4", 0}, {"four", 0}, {"99999999999999999999999", 0},
    };
    for (const Case& c : cases) {
        if (c.value) ::setenv("OIDC_INTROSPECTION_CONNECTIONS", c.value, 1);
        else ::unsetenv("OIDC_INTROSPECTION_CONNECTIONS");
        Result<ProviderSettings> settings = ProviderSettings::fromEnvironment();
        std::string shown = c.value ? c.value : "(unset)";
        if (c.connections == 0) {
            ASSERT_FALSE(settings.ok()) << shown;
            EXPECT_EQ(settings.error().message,
                      "OIDC_INTROSPECTION_CONNECTIONS must be a whole number from 1 up, not \"" + shown + "\"");
            continue;
        }
        ASSERT_TRUE(settings.ok()) << shown;
        EXPECT_EQ(settings->introspectionConnections, c.connections) << shown;
    }
    ::unsetenv("OIDC_INTROSPECTION_CONNECTIONS");
}

}  // namespace
}  // namespace wendal::apiui
