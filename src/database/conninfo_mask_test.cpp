#include "database/conninfo_mask.hpp"

#include <gtest/gtest.h>

#include "database/pool.hpp"

namespace wendal {
namespace {

TEST(MaskPassword, TakesThePasswordOutOfWhatLibpqQuotes) {
    struct Case {
        const char* conninfo;
        const char* text;
        const char* masked;
    };
    for (const Case& c : {
             // The whole URL quoted.
             Case{"postgres://user:secret@[::1/db",
                  R"(end of string reached when looking for matching "]" in IPv6 host address in URI: "postgres://user:secret@[::1/db")",
                  R"(end of string reached when looking for matching "]" in IPv6 host address in URI: "postgres://user:xxxxx@[::1/db")"},
             Case{"postgresql://user:s%40cret@[::1/db?password=p%26w&sslmode=x", R"(URI: "postgresql://user:s%40cret@[::1/db?password=p%26w&sslmode=x")",
                  R"(URI: "postgresql://user:xxxxx@[::1/db?password=xxxxx&sslmode=x")"},
             // The password alone, as written or decoded.
             Case{"postgres://user:se%zzcret@host/db", R"(invalid percent-encoded token: "se%zzcret")",
                  R"(invalid percent-encoded token: "xxxxx")"},
             Case{"postgres://user:p%2Fss@host/db", R"(role "p/ss" does not exist)", R"(role "xxxxx" does not exist)"},
             Case{"postgres://host/db?password=pw%zz", R"(invalid percent-encoded token: "pw%zz")",
                  R"(invalid percent-encoded token: "xxxxx")"},
             // A URL without "@host": libpq takes the password for the port.
             Case{"postgres://user:secret/db", R"(invalid integer value "secret" for connection option "port")",
                  R"(invalid integer value "xxxxx" for connection option "port")"},
             // An unencoded "@" in the password: libpq reports the rest as the host.
             Case{"postgres://user:se@cret@host/db", R"(could not translate host name "cret@host" to address)",
                  R"(could not translate host name "xxxxx@host" to address)"},
             // Keyword/value form.
             Case{"host=x password=secret port=y", R"(could not parse "host=x password=secret port=y")",
                  R"(could not parse "host=x password=xxxxx port=y")"},
             Case{"host=x password = 'se cret' port=y", R"(could not parse "password = 'se cret'", "se cret")",
                  R"(could not parse "password = xxxxx", "xxxxx")"},
             Case{R"(password='it\'s secret')", R"(value "it's secret")", R"(value "xxxxx")"},
             // Nothing secret: left as it is, words of the message included.
             Case{"postgres://user:on@127.0.0.1:1/db", R"(connection to server at "127.0.0.1", port 1 failed: Connection refused)",
                  R"(connection to server at "127.0.0.1", port 1 failed: Connection refused)"},
             Case{"postgres://user:secret@host:abc/db", R"(invalid integer value "abc" for connection option "port")",
                  R"(invalid integer value "abc" for connection option "port")"},
             Case{"postgres://host:5432/db", R"(invalid port number: "5432")", R"(invalid port number: "5432")"},
             Case{"host=x password=secret", R"(missing "=" after "password" in connection info string)",
                  R"(missing "=" after "password" in connection info string)"},
         }) {
        EXPECT_EQ(maskPassword(c.text, c.conninfo), c.masked) << c.conninfo;
    }
}

// What libpq really says about malformed connection strings, as the pool passes it on.
TEST(MaskPassword, PoolErrorsNeverCarryThePassword) {
    for (const char* conninfo : {
             "postgres://wendal:Sup3rSecret@[::1/db",
             "postgres://wendal:Sup3r%zzSecret@127.0.0.1/db",
             "postgresql://wendal:Sup3r%00Secret@127.0.0.1/db",
             "postgres://wendal:Sup3rSecret/db",
             "postgres://wendal:Sup3rSecret@127.0.0.1:5432:1/db",
             "postgres://wendal@127.0.0.1/db?password=Sup3r%zzSecret",
             "postgres://wendal:Sup3rSecret@127.0.0.1:1/db?connect_timeout=2",
             "host=127.0.0.1 port=1 password='Sup3r Secret' connect_timeout=2",
             "host=127.0.0.1 password='Sup3rSecret",
         }) {
        std::string message;
        auto pool = Pool::create(conninfo);
        if (!pool) {
            message = pool.error().message;
        } else {
            auto rows = (*pool)->run("select 1", {});
            ASSERT_FALSE(rows.ok()) << conninfo;
            message = rows.error().message;
        }
        EXPECT_EQ(message.find("Sup3r"), std::string::npos) << message;
        EXPECT_EQ(message.find("Secret"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace wendal
