// Many processes started on one database at the same moment, as when a host boots its
// `serve` and `config` services together: each prepares the database and goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/oidc_provider.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

namespace wendal {
namespace {

class ConcurrentStartTest : public test::OidcProviderSuite {
protected:
    struct Started {
        std::string command;  // "" for a start without a command
        unsigned short port = 0;
        std::unique_ptr<test::ProductProcess> process;
    };

    static Started start(const std::string& command, const std::string& databaseUrl) {
        Started s{command, test::freePort(), nullptr};
        const std::string address = "127.0.0.1:" + std::to_string(s.port);
        std::map<std::string, std::optional<std::string>> environment = {{"DATABASE_URL", databaseUrl}};
        if (command == "config") {
            environment["CONFIG_ADDRESS"] = address;
            environment["CONFIG_TOKEN"] = "token";
        }
        if (command == "serve") {
            environment.merge(provider->serveEnvironment());
            environment.insert({{"LISTEN_ADDRESS", address}, {"ENV", std::nullopt}});
        }
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        s.process = std::make_unique<test::ProductProcess>(test::ProcessOptions{args, environment, ""});
        return s;
    }

    // Up to a minute: twenty processes share the machine's cores with the tests beside them.
    static bool serving(Started& s) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (s.process->waitForPort(s.port)) return true;
            if (s.process->pid() == -1) return false;
        }
        return false;
    }
};

TEST_F(ConcurrentStartTest, TwentyStartsOnOneDatabaseAllGoOn) {
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared database" : "fresh database");
        test::TestDatabase tdb;
        if (prepared) (void)tdb.prepared();

        // Eight bare starts, eight config listeners and four management servers, all at once.
        std::vector<Started> started;
        for (int i = 0; i < 20; ++i)
            started.push_back(start(i % 5 == 4 ? "serve" : i % 2 == 1 ? "config" : "", tdb.url()));

        for (Started& s : started) {
            if (s.command.empty()) {
                EXPECT_EQ(s.process->wait(), 0) << s.process->err();
                continue;
            }
            EXPECT_TRUE(serving(s)) << s.command << ": " << s.process->err();
            EXPECT_NE(s.process->err().find(" Serving at 127.0.0.1:" + std::to_string(s.port) + "...\n"),
                      std::string::npos)
                << s.process->err();
        }
        auto db = tdb.prepared();
        auto keys = db->selectInt(
            "select count(*) from pg_constraint where contype = 'f' and conrelid = 'clients'::regclass");
        ASSERT_TRUE(keys.ok()) << keys.error().message;
        EXPECT_EQ(*keys, 1);
    }
}

}  // namespace
}  // namespace wendal
