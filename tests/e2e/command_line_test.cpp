// Start-up as operators see it: .env, database preparation, dispatch, exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/process.hpp"
#include "support/test_database.hpp"

namespace wendal {
namespace {

namespace fs = std::filesystem;

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("wendal-cli-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    test::ProcessResult run(std::vector<std::string> args, std::optional<std::string> url, std::string dotenv = "") {
        if (!dotenv.empty()) std::ofstream(dir / ".env") << dotenv;
        // PGHOST points nowhere, so a missing DATABASE_URL cannot reach a server by accident.
        return test::runProduct({std::move(args), {{"DATABASE_URL", url}, {"PGHOST", "/nonexistent"}}, dir.string()});
    }

    test::TestDatabase tdb;
    fs::path dir;
};

TEST_F(CommandLineTest, NoArgumentsPrintsRootHelpAfterPreparingTheDatabase) {
    auto r = run({}, tdb.url());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Wendal VPN Server a web ui for wireguard\n\nUsage:\n  wendal-vpn-server [command]\n", 0), 0u)
        << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Preparing the database\n)")))
        << r.err;
}

TEST_F(CommandLineTest, UnreachableDatabaseStopsBeforeAnyHelp) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        auto r = run(args, "postgresql://postgres@127.0.0.1:1/x?connect_timeout=2");
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Preparing the database\n"), std::string::npos);
        EXPECT_NE(r.err.find("cannot connect to the database"), std::string::npos) << r.err;
    }
    auto unparsable = run({}, "postgresql://%zz");
    EXPECT_EQ(unparsable.exitCode, 2);
    EXPECT_NE(unparsable.err.find("cannot parse DATABASE_URL"), std::string::npos) << unparsable.err;
}

// libpq quotes what it cannot read, the whole URL or the token that failed; the password
// must not reach the operator's terminal or log, whatever the command.
TEST_F(CommandLineTest, MalformedDatabaseUrlNeverShowsItsPassword) {
    for (const char* url : {"postgres://wendal:Sup3rSecret@[::1/wendal",        // the whole URL quoted
                            "postgres://wendal:Sup3rSecret/wendal",             // the password read as the port
                            "postgres://wendal:Sup3r%zzSecret@127.0.0.1/wendal"}) {  // the token quoted
        for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"serve"},
                          std::vector<std::string>{"config"}, std::vector<std::string>{"import", dir.string()}}) {
            auto r = run(args, url);
            const std::string what = std::string(url) + " " + (args.empty() ? "" : args[0]);
            EXPECT_EQ(r.exitCode, 2) << what;
            EXPECT_NE(r.err.find("xxxxx"), std::string::npos) << what << "\n" << r.err;
            for (const char* secret : {"Sup3r", "Secret"}) {
                EXPECT_EQ(r.err.find(secret), std::string::npos) << what << "\n" << r.err;
                EXPECT_EQ(r.out.find(secret), std::string::npos) << what << "\n" << r.out;
            }
        }
    }
}

TEST_F(CommandLineTest, DispatchErrors) {
    auto bogus = run({"bogus"}, tdb.url());
    EXPECT_EQ(bogus.exitCode, 1);
    EXPECT_EQ(bogus.out, "unknown command \"bogus\" for \"wendal-vpn-server\"\n");
    EXPECT_NE(bogus.err.find("Error: unknown command \"bogus\" for \"wendal-vpn-server\"\n"), std::string::npos);
    EXPECT_NE(bogus.err.find("Run 'wendal-vpn-server --help' for usage.\n"), std::string::npos) << bogus.err;

    auto close = run({"serv"}, tdb.url());
    EXPECT_EQ(close.exitCode, 1);
    EXPECT_NE(close.out.find("Did you mean this?\n\tserve\n"), std::string::npos) << close.out;

    auto flag = run({"config", "--bogus"}, tdb.url());
    EXPECT_EQ(flag.exitCode, 1);
    EXPECT_EQ(flag.out, "unknown flag: --bogus\n");
}

TEST_F(CommandLineTest, DotenvFillsWhatTheEnvironmentLacks) {
    std::string url = tdb.url();
    auto slash = url.rfind('/');
    // The database name is put together from earlier statements of the same file.
    std::string dotenv = "# local settings\nexport HOSTPART=" + url.substr(0, slash) + "\nNAME: '" +
                         url.substr(slash + 1) + "'\nDATABASE_URL=\"${HOSTPART}/$NAME\" # comment\n";
    auto fromFile = run({}, std::nullopt, dotenv);
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;

    auto environmentWins = run({}, "postgresql://postgres@127.0.0.1:1/x?connect_timeout=2", dotenv);
    EXPECT_EQ(environmentWins.exitCode, 2);

    auto malformed = run({}, std::nullopt, dotenv + "BROKEN=\"no end\n");
    EXPECT_EQ(malformed.exitCode, 2);
    EXPECT_EQ(malformed.err.find("BROKEN"), std::string::npos);
}

TEST_F(CommandLineTest, HelpAndCompletion) {
    auto help = run({"help", "serve"}, tdb.url());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Start the server\n", 0), 0u) << help.out;

    auto bash = run({"completion", "bash"}, tdb.url());
    EXPECT_EQ(bash.exitCode, 0);
    EXPECT_NE(bash.out.find("serve"), std::string::npos);
}

}  // namespace
}  // namespace wendal
