// The config listener as operators run it: the real executable, a real PostgreSQL, real
// wireguard-go devices, and a stand-in systemd manager that runs wg-quick.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <libpq-fe.h>

#include <chrono>

#include "database/db_map.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/systemd_standin_process.hpp"
#include "support/test_client.hpp"
#include "support/test_database.hpp"
#include "support/wg_tools.hpp"
#include "support/wireguard_host.hpp"

namespace wendal {
namespace {

namespace fs = std::filesystem;
using test::HttpAnswer;
using test::httpRequest;


class ConfigListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = host.startConfigListener(tdb.url(), port, token);
        ASSERT_TRUE(listener->waitForPort(port)) << listener->err();
    }

    HttpAnswer call(const std::string& method, const std::string& target, const std::string& auth = "") {
        std::map<std::string, std::string> headers;
        if (auth != "-") headers["Authorization"] = auth.empty() ? "Bearer " + token : auth;
        return httpRequest(port, method, target, headers);
    }
    std::string serverPath() const { return "/api/config/" + std::to_string(server.id); }
    fs::path configFile() const { return host.configFile(); }
    std::string readConfig() const { return host.readConfigFile(); }
    Client addClient(const std::string& tag, const std::string& ip, bool enabled = true, const std::string& psk = "") {
        return host.addClient(tag, ip, enabled, psk);
    }
    std::map<std::string, std::string> devicePeers() const { return host.devicePeers(); }

    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    test::SystemdStandin& standin = host.standin;
    const WendalServer& server = host.server;
    const std::string& net = host.net;
    const std::string& net6 = host.net6;
    unsigned short port = test::freePort();
    std::string token = "s3cret-token";
    std::unique_ptr<test::ProductProcess> listener;
};

TEST_F(ConfigListenerTest, WriteStartsThenUpdatesLiveThenDeleteStops) {
    Client a = addClient("a", net + "2/32");
    addClient("b", net + "3/32", false);

    HttpAnswer first = call("PUT", serverPath());
    ASSERT_EQ(first.status, 204) << listener->err();
    EXPECT_EQ(first.body, "");
    EXPECT_FALSE(first.has("content-type"));
    std::string text = readConfig();
    EXPECT_NE(text.find("PublicKey = " + a.publicKey), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
    struct stat st {};
    ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> started = {
        "EnableUnitFiles wg-quick@" + server.wireguardInterface + ".service runtime=false force=false",
        "StartUnit wg-quick@" + server.wireguardInterface + ".service replace"};
    EXPECT_EQ(standin.calls(), started);
    ASSERT_TRUE(test::deviceExists(server.wireguardInterface));
    EXPECT_EQ(devicePeers(), (std::map<std::string, std::string>{{a.publicKey, net + "2/32"}}));

    // Second write: the device exists, so its peers are replaced in place.
    a.enabled = false;
    ASSERT_TRUE(db->update(a).ok());
    std::string psk = test::generatePresharedKey();
    Client c = addClient("c", net + "9/24, , " + net6 + "9/128", true, psk);
    ASSERT_EQ(call("PUT", serverPath()).status, 204) << listener->err();
    EXPECT_EQ(standin.calls(), started);  // systemd not asked again
    EXPECT_EQ(devicePeers(), (std::map<std::string, std::string>{{c.publicKey, net + "0/24," + net6 + "9/128"}}));
    auto dump = test::wgDump(server.wireguardInterface);
    EXPECT_EQ(dump[0][0], host.serverKeys.privateKey);
    EXPECT_EQ(dump[0][2], std::to_string(server.listenPort));
    EXPECT_EQ(dump[1][1], psk);
    EXPECT_EQ(dump[1][7], "25");  // keepalive

    ASSERT_EQ(call("DELETE", serverPath()).status, 204) << listener->err();
    EXPECT_FALSE(fs::exists(configFile()));
    auto calls = standin.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], "DisableUnitFiles wg-quick@" + server.wireguardInterface + ".service runtime=false");
    EXPECT_EQ(calls[3], "StopUnit wg-quick@" + server.wireguardInterface + ".service replace");
    EXPECT_FALSE(test::deviceExists(server.wireguardInterface));

    // The file is gone now, so a second delete fails and leaves systemd alone.
    EXPECT_EQ(call("DELETE", serverPath()).status, 500);
    EXPECT_EQ(standin.calls().size(), 4u);
}

TEST_F(ConfigListenerTest, RefusalsChangeNothing) {
    struct Case {
        std::string method, target, auth;
        int status;
    };
    const std::string id = std::to_string(server.id);
    for (const auto& c : std::vector<Case>{
             {"PUT", serverPath(), "bearer s3cret-token", 401},
             {"PUT", serverPath(), "Bearer wrong", 401},
             {"PUT", serverPath(), "-", 401},
             {"PUT", "/api/config/abc", "Bearer nope", 401},
             {"PUT", "/api/config/abc", "", 500},
             {"PUT", "/api/config/9223372036854775808", "", 500},
             {"PUT", "/api/config/999999", "", 500},
             {"DELETE", "/api/config/999999", "", 500},
             {"GET", serverPath(), "", 405},
             {"POST", serverPath(), "", 405},
             {"PUT", serverPath() + "/", "", 404},
             {"PUT", "/api/config/", "", 404},
             {"PUT", "/" + serverPath(), "", 301},
         }) {
        HttpAnswer answer = call(c.method, c.target, c.auth);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.auth;
        if (c.status == 404) {
            EXPECT_EQ(answer.body, "404 page not found\n");
            EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
            EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff");
        } else {
            EXPECT_EQ(answer.body, "") << c.target;
        }
        if (c.status == 301) {
            EXPECT_EQ(answer.headers["location"], serverPath());
        }
    }
    EXPECT_FALSE(fs::exists(configFile()));
    EXPECT_TRUE(standin.calls().empty());

    // "+<id>" names the same server.
    EXPECT_EQ(call("PUT", "/api/config/+" + id).status, 204) << listener->err();
    EXPECT_TRUE(fs::exists(configFile()));
}

TEST_F(ConfigListenerTest, BadPeerDataFailsWithoutTouchingTheDevice) {
    Client good = addClient("g", net + "2/32");
    ASSERT_EQ(call("PUT", serverPath()).status, 204) << listener->err();
    ASSERT_TRUE(test::deviceExists(server.wireguardInterface));
    auto before = devicePeers();

    // Written to the file, refused by the device: an address without a prefix length.
    Client noPrefix = addClient("n", net + "5");
    EXPECT_EQ(call("PUT", serverPath()).status, 500);
    EXPECT_NE(readConfig().find("AllowedIPs = " + net + "5\n"), std::string::npos);
    EXPECT_EQ(devicePeers(), before);

    // A line break never reaches the file.
    noPrefix.allocatedIp = net + "5/32\nPostUp = touch /tmp/owned";
    ASSERT_TRUE(db->update(noPrefix).ok());
    std::string fileBefore = readConfig();
    EXPECT_EQ(call("PUT", serverPath()).status, 500);
    EXPECT_EQ(readConfig(), fileBefore);
    EXPECT_EQ(devicePeers(), before);
}

TEST_F(ConfigListenerTest, SystemdRefusingTheStartIsA500AndTheFileStays) {
    standin.stop();
    ASSERT_TRUE(standin
                    .start((host.workDir / "systemd.sock").string(), (host.workDir / "calls").string(),
                           (host.workDir / "test").string(), {"--fail-method", "StartUnit"})
                    .ok());
    addClient("a", net + "2/32");
    EXPECT_EQ(call("PUT", serverPath()).status, 500);
    EXPECT_NE(readConfig().find("[Peer]"), std::string::npos);
    auto calls = standin.calls();
    ASSERT_EQ(calls.size(), 2u);  // enabled, then the refused start
    EXPECT_EQ(calls[0].rfind("EnableUnitFiles", 0), 0u);
    EXPECT_FALSE(test::deviceExists(server.wireguardInterface));
}

// systemd accepts the start job and wg-quick then refuses the file: the push must fail
// all the same, or the caller believes in an interface that never came up.
TEST_F(ConfigListenerTest, AStartThatFailsIsA500AndTheFileStays) {
    tdb.exec("update wendal_servers set address = '" + net + "1/33' where id = " + std::to_string(server.id));
    addClient("a", net + "2/32");
    EXPECT_EQ(call("PUT", serverPath()).status, 500);
    EXPECT_NE(readConfig().find("Address = " + net + "1/33\n"), std::string::npos);
    auto calls = standin.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "StartUnit wg-quick@" + server.wireguardInterface + ".service replace");
    EXPECT_EQ(calls[2].rfind("JobFailed wg-quick@" + server.wireguardInterface + ".service: wg-quick up exited", 0), 0u)
        << calls[2];
    EXPECT_FALSE(test::deviceExists(server.wireguardInterface));
    // The caller gets a bare 500; the host's log says why.
    EXPECT_NE(listener->err().find(" config listener: PUT " + serverPath() + " failed: systemd StartUnit wg-quick@" +
                                   server.wireguardInterface + ".service: "),
              std::string::npos)
        << listener->err();

    // Mended, the next push starts the unit.
    tdb.exec("update wendal_servers set address = '" + net + "1/24' where id = " + std::to_string(server.id));
    EXPECT_EQ(call("PUT", serverPath()).status, 204) << listener->err();
    EXPECT_TRUE(test::deviceExists(server.wireguardInterface));
}

TEST_F(ConfigListenerTest, ConcurrentWritesLeaveOneCompleteFile) {
    for (int i = 0; i < 20; ++i) addClient("p" + std::to_string(i), net + std::to_string(i + 10) + "/32");
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return call("PUT", serverPath()).status; }));
    for (auto& a : answers) EXPECT_EQ(a.get(), 204);
    std::string text = readConfig();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10 + 6 * 20);
    EXPECT_EQ(devicePeers().size(), 20u);
}

// The token is checked on the header: nothing waits for a body, however large it is
// announced, and an unread body closes the connection after the answer.
TEST_F(ConfigListenerTest, BodiesAreNeverRead) {
    const std::string announced = "Content-Length: 70000000\r\n\r\nsome of it";
    struct Case {
        std::string auth;
        unsigned status;
    };
    for (const Case& c : {Case{"", 401}, Case{"Authorization: Bearer wrong\r\n", 401},
                          Case{"Authorization: Bearer " + token + "\r\n", 204}}) {
        http::testing::TestClient client(port);
        client.writeRaw("PUT " + serverPath() + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + c.auth + announced);
        http::Response answer = client.read();
        EXPECT_EQ(answer.result_int(), c.status) << c.auth;
        EXPECT_FALSE(answer.keep_alive());
    }
    EXPECT_TRUE(fs::exists(configFile()));
}

// Another session holds a lock on clients: the stuck write ends in 500 at the statement
// timeout and frees the listener's lock for the next request.
TEST_F(ConfigListenerTest, StuckDatabaseEndsIn500AndFreesTheLock) {
    auto env = host.environment(tdb.url() + "?options=-c%20statement_timeout%3D1s");
    unsigned short impatientPort = test::freePort();
    env["CONFIG_ADDRESS"] = "127.0.0.1:" + std::to_string(impatientPort);
    env["CONFIG_TOKEN"] = token;
    test::ProductProcess impatient(test::ProcessOptions{{"config"}, env, host.workDir.string()});
    ASSERT_TRUE(impatient.waitForPort(impatientPort)) << impatient.err();

    std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(tdb.url().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK);
    PQclear(PQexec(locker.get(), "begin; lock table clients in access exclusive mode"));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 2; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            return httpRequest(impatientPort, "PUT", serverPath(), {{"Authorization", "Bearer " + token}}).status;
        }));
    for (auto& a : answers) EXPECT_EQ(a.get(), 500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

    PQclear(PQexec(locker.get(), "rollback"));
    EXPECT_EQ(httpRequest(impatientPort, "PUT", serverPath(), {{"Authorization", "Bearer " + token}}).status, 204)
        << impatient.err();
}

// Nothing is cached from the data: a column's type changed by hand does not break the
// running listener's prepared statements.
TEST_F(ConfigListenerTest, ColumnTypeChangedByHandWhileRunning) {
    ASSERT_EQ(call("PUT", serverPath()).status, 204) << listener->err();
    tdb.exec("alter table wendal_servers alter column name type varchar(64)");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("PUT", serverPath()).status, 204) << listener->err();
}

TEST_F(ConfigListenerTest, InterfaceNamesThatCannotWorkWriteNothing) {
    const fs::path folder = configFile().parent_path();
    for (const std::string& name : {std::string(), std::string(".."), std::string("wg\n0"), std::string(200, 'w')}) {
        tdb.exec("update wendal_servers set wireguard_interface = '" + name + "' where id = " + std::to_string(server.id));
        EXPECT_EQ(call("PUT", serverPath()).status, 500) << name;
        EXPECT_TRUE(fs::is_empty(folder)) << name;
    }
    EXPECT_TRUE(standin.calls().empty());
}

TEST(ConfigListenerStart, NeedsAnAddress) {
    test::TestDatabase tdb;
    for (std::optional<std::string> address : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto result = test::runProduct({{"config"}, {{"DATABASE_URL", tdb.url()}, {"CONFIG_ADDRESS", address}}, ""});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("CONFIG_ADDRESS is not set\n"), std::string::npos) << result.err;
    }
    // Logged before listening, so it shows even when the address cannot be used.
    auto bad = test::runProduct(
        {{"config"}, {{"DATABASE_URL", tdb.url()}, {"CONFIG_ADDRESS", "127.0.0.1:notaport"}}, ""});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("Serving at 127.0.0.1:notaport...\n"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("listen tcp"), std::string::npos) << bad.err;
}

// The agent's report of the device and the unit; GET of /api/config/<id> stays 405.
TEST_F(ConfigListenerTest, StatusReportsTheDeviceAndTheUnit) {
    const std::string target = "/api/status/" + std::to_string(server.id);
    HttpAnswer before = call("GET", target);
    ASSERT_EQ(before.status, 200) << listener->err();
    EXPECT_EQ(before.headers["content-type"], "application/json");
    EXPECT_EQ(before.body, "{\"wireguardInterface\":\"" + server.wireguardInterface +
                               "\",\"up\":false,\"activeState\":\"inactive\",\"peers\":[]}\n");

    Client a = addClient("a", net + "2/32, " + net6 + "2/128");
    addClient("b", net + "3/32", false);
    ASSERT_EQ(call("PUT", serverPath()).status, 204) << listener->err();
    HttpAnswer after = call("GET", target);
    ASSERT_EQ(after.status, 200) << listener->err();
    // No client device: the peer has never been heard from.
    EXPECT_EQ(after.body, "{\"wireguardInterface\":\"" + server.wireguardInterface +
                              "\",\"up\":true,\"activeState\":\"active\",\"peers\":[{\"publicKey\":\"" +
                              a.publicKey +
                              "\",\"endpoint\":\"\",\"latestHandshake\":0,\"receivedBytes\":0,\"sentBytes\":0,"
                              "\"allowedIps\":[\"" + net + "2/32\",\"" + net6 + "2/128\"]}]}\n");
    EXPECT_EQ(standin.calls().back(), "ListUnitsByNames wg-quick@" + server.wireguardInterface + ".service");

    const struct {
        std::string method, target, auth;
        int status;
    } refusals[] = {
        {"GET", target, "Bearer wrong", 401}, {"GET", target, "-", 401}, {"GET", "/api/status/abc", "Bearer nope", 401},
        {"GET", "/api/status/abc", "", 500},  {"GET", "/api/status/999999", "", 500},
        {"PUT", target, "", 405},             {"GET", serverPath(), "", 405},
    };
    for (const auto& c : refusals) {
        HttpAnswer answer = call(c.method, c.target, c.auth);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.auth;
        EXPECT_EQ(answer.body, "") << c.target;
    }
}

}  // namespace
}  // namespace wendal
