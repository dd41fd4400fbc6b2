// The config push against the real config listener: a push that must succeed ends with
// the server's peers on a live wireguard-go device.
#include "api/ui/config_push.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/test_database.hpp"
#include "support/wg_tools.hpp"
#include "support/wireguard_host.hpp"

namespace wendal {
namespace {

// Writes and deletes a server's configuration through a config listener started afresh for each
// test, then checks the result on the device and on disk. SetUp waits for the port, since a push
// sent before the listener accepts connections would fail for the wrong reason. The listener, host
// and push share one database, port and token, so a client added through host reaches the device
// with the next writeConfig.
class ConfigPushTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = host.startConfigListener(tdb.url(), port, token);
        ASSERT_TRUE(listener->waitForPort(port)) << listener->err();
    }

    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    // Members are initialised in declaration order, so port and token have to stay above push,
    // whose initialiser reads both.
    unsigned short port = test::freePort();
    std::string token = "push-token";
    std::unique_ptr<test::ProductProcess> listener;
    apiui::PushSettings push{"127.0.0.1:" + std::to_string(port), token};
    http::HttpClient client{{}};
};

TEST_F(ConfigPushTest, WriteAppliesAndDeleteRemoves) {
    Client a = host.addClient("a", host.net + "2/32");

    ASSERT_TRUE(apiui::writeConfig(client, push, host.server).ok()) << listener->err();
    EXPECT_EQ(host.devicePeers(), (std::map<std::string, std::string>{{a.publicKey, host.net + "2/32"}}));

    Client b = host.addClient("b", host.net + "3/32");
    // This push meets an interface that is already up, so it covers updating a device rather than
    // creating one.
    ASSERT_TRUE(apiui::writeConfig(client, push, host.server).ok()) << listener->err();
    EXPECT_EQ(host.devicePeers().size(), 2u);

    ASSERT_TRUE(apiui::deleteConfig(client, push, host.server).ok()) << listener->err();
    EXPECT_FALSE(test::deviceExists(host.server.wireguardInterface));
    EXPECT_FALSE(std::filesystem::exists(host.configFile()));
}

TEST_F(ConfigPushTest, ListenerRefusalsAreFailures) {
    push.token = "wrong";
    Status refused = apiui::writeConfig(client, push, host.server);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "unexpected status code: 401");
    EXPECT_FALSE(std::filesystem::exists(host.configFile()));

    // The listener cannot apply a server that is not in the database.
    push.token = token;
    WendalServer missing = host.server;
    // Only the id differs from the real server and the token is right again, so the 500 comes from
    // applying the request, not from the token check.
    missing.id = 987654321;
    Status failed = apiui::deleteConfig(client, push, missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "unexpected status code: 500");
}

}  // namespace
}  // namespace wendal
