// The management API's server and client routes against the real config listener (the
// product's `config` command, with the systemd stand-in and wireguard-go): what is
// created through the API ends up on a live WireGuard device.
#include "api/ui/handlers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>

#include "base/json_writer.hpp"
#include "support/api_instance.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/recording_server.hpp"
#include "support/test_database.hpp"
#include "support/wg_tools.hpp"
#include "support/wireguard_host.hpp"

namespace wendal {
namespace {

using test::HttpAnswer;

// Sends requests to management API instances and checks their effect on a WireGuard device, which
// the real listener configures. SetUp deletes the prepared server row but leaves host.server as
// the template for the request that creates it again, so tests take the new id from the answer.
// Each instance gets its settings from outgoing(), which point it at the listener and at quorvel,
// a recording server that answers 202. Instances have their own database connections, so what one
// stores the others see through the database.
class ManagementApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host prepared a server record with real keys and free networks; it is to be
        // created through the API instead.
        ASSERT_TRUE(db->exec("delete from wendal_servers").ok());
        listener = host.startConfigListener(tdb.url(), port, token);
        ASSERT_TRUE(listener->waitForPort(port)) << listener->err();
        quorvel.answerWith(202);
    }

    apiui::OutgoingSettings outgoing() const {
        // The first group is the listener's address and token, the second the recording server's
        // URL and token; the third keeps its defaults. A new value is built for each call, so a
        // test can change its copy without touching another instance.
        return {{"127.0.0.1:" + std::to_string(port), token}, {"http://" + quorvel.address(), "quorvel-token"}, {}};
    }

    // The path is relative to the server collection: "" lists or creates servers, and "/7/client"
    // would stand for the clients of server 7.
    static HttpAnswer call(const test::ApiInstance& api, const std::string& method, const std::string& path,
                           const std::string& body = "") {
        return api.call(method, path, body);
    }

    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    unsigned short port = test::freePort();
    std::string token = "s3cret-token";
    std::unique_ptr<test::ProductProcess> listener;
    test::RecordingServer quorvel;
};

// Two management instances share the database and nothing else: one creates the server,
// the other its client, and both changes reach the device.
TEST_F(ManagementApiTest, ServerAndClientCreatedThroughTheApiRunOnTheDevice) {
    test::ApiInstance first{tdb.prepared(), outgoing()};
    test::ApiInstance second{tdb.prepared(), outgoing()};
    const std::string iface = host.server.wireguardInterface;

    HttpAnswer server = call(first, "POST", "", toJson(host.server));
    ASSERT_EQ(server.status, 201) << server.body << listener->err();
    const int64_t serverId = nlohmann::json::parse(server.body)["id"];
    ASSERT_TRUE(test::deviceExists(iface));
    // The device comes up with the server alone, before there is a client to make a peer of.
    EXPECT_TRUE(host.devicePeers().empty());

    const std::string clients = "/" + std::to_string(serverId) + "/client";
    const std::string peerKey = test::generateKeyPair().publicKey;
    Client phone;
    phone.name = "phone";
    phone.publicKey = peerKey;
    phone.allocatedIp = host.net + "2/32";
    phone.allowedIp = "0.0.0.0/0";
    phone.enabled = true;
    HttpAnswer created = call(second, "POST", clients, toJson(phone));
    ASSERT_EQ(created.status, 201) << created.body << listener->err();
    // The stored id goes into the object because the later paths, and the body of the PUT, are
    // built from it.
    phone.id = nlohmann::json::parse(created.body)["id"];
    EXPECT_EQ(host.devicePeers(), (std::map<std::string, std::string>{{peerKey, host.net + "2/32"}}));

    // Changed through the first instance: applied in place, Quorvel told.
    phone.allocatedIp = host.net + "3/32";
    HttpAnswer changed = call(first, "PUT", clients + "/" + std::to_string(phone.id), toJson(phone));
    ASSERT_EQ(changed.status, 204) << changed.body << listener->err();
    // The whole map is compared, so the new address must have replaced the old one under the same
    // key; a leftover 2/32 would fail here.
    EXPECT_EQ(host.devicePeers(), (std::map<std::string, std::string>{{peerKey, host.net + "3/32"}}));
    // The count covers the test so far: creating the server, creating the client and changing its
    // address make one request altogether.
    ASSERT_EQ(quorvel.requests().size(), 1u);

    HttpAnswer config = call(second, "GET", clients + "/" + std::to_string(phone.id) + "/config");
    EXPECT_EQ(config.status, 200);
    // The phone's own configuration has the server as its peer, so the server's public key is
    // expected here and not peerKey. The closing newline makes sure the value ends there.
    EXPECT_NE(config.body.find("PublicKey = " + host.serverKeys.publicKey + "\n"), std::string::npos);
    EXPECT_NE(config.body.find("Endpoint = " + host.server.endpoint + ":" + std::to_string(host.port) + "\n"),
              std::string::npos);

    // The server cannot go while it has a client; then both go, and the device with them.
    EXPECT_EQ(call(first, "DELETE", "/" + std::to_string(serverId)).status, 409);
    // The client is deleted through the second instance, and the first must then allow the
    // server's deletion, which it refused just before.
    ASSERT_EQ(call(second, "DELETE", clients + "/" + std::to_string(phone.id)).status, 204) << listener->err();
    EXPECT_TRUE(host.devicePeers().empty());
    ASSERT_EQ(call(first, "DELETE", "/" + std::to_string(serverId)).status, 204) << listener->err();
    EXPECT_FALSE(test::deviceExists(iface));
    EXPECT_FALSE(std::filesystem::exists(host.configFile()));
    EXPECT_EQ(call(second, "GET", "").body, "[]\n");
}

// The status route against the real listener: drift made by hand with `wg set` is
// reported both ways until a push of the server repairs it.
TEST_F(ManagementApiTest, StatusReportsDriftMadeByHandUntilAPushRepairsIt) {
    test::ApiInstance api{tdb.prepared(), outgoing()};
    HttpAnswer created = call(api, "POST", "", toJson(host.server));
    ASSERT_EQ(created.status, 201) << created.body << listener->err();
    // The template still holds the id of the deleted row. It takes the new one before clients are
    // added, and before it is pushed and compared with the report.
    host.server.id = nlohmann::json::parse(created.body)["id"];
    const std::string id = std::to_string(host.server.id), iface = host.server.wireguardInterface;
    Client kept = host.addClient("kept", host.net + "2/32");
    Client removed = host.addClient("removed", host.net + "3/32");
    Client readdressed = host.addClient("readdressed", host.net + "4/32");
    // Stored as disabled, so after a push it must be absent from the device without counting as
    // drift.
    Client disabled = host.addClient("disabled", host.net + "5/32", false);
    // The host adds clients without going through the API, so a PUT of the unchanged server is
    // used to bring them to the device. A failed ASSERT in here only leaves the lambda; the test
    // is marked as failed but carries on.
    const auto push = [&] {
        HttpAnswer pushed = call(api, "PUT", "/" + id, toJson(host.server));
        ASSERT_EQ(pushed.status, 204) << pushed.body << listener->err();
    };
    push();
    HttpAnswer clean = call(api, "GET", "/" + id + "/status");
    ASSERT_EQ(clean.status, 200) << clean.body;
    EXPECT_EQ(nlohmann::json::parse(clean.body)["inSync"], true) << clean.body;

    const std::string stranger = test::generateKeyPair().publicKey;
    int status = 0;
    // One command makes four kinds of drift: it removes a peer, moves another from 4/32 to 40/32,
    // adds the disabled client and adds a key that belongs to no client. The client "kept" stays
    // untouched as the control.
    test::run("wg set " + iface + " peer " + removed.publicKey + " remove peer " + readdressed.publicKey +
                  " allowed-ips " + host.net + "40/32 peer " + disabled.publicKey + " allowed-ips " + host.net +
                  "5/32 peer " + stranger + " allowed-ips " + host.net + "99/32",
              &status);
    ASSERT_EQ(status, 0);

    HttpAnswer drifted = call(api, "GET", "/" + id + "/status");
    ASSERT_EQ(drifted.status, 200) << drifted.body;
    EXPECT_EQ(drifted.headers["content-type"], "application/json");
    const auto report = nlohmann::json::parse(drifted.body);
    EXPECT_EQ(report["id"], host.server.id);
    EXPECT_EQ(report["up"], true);
    EXPECT_EQ(report["activeState"], "active");
    EXPECT_EQ(report["inSync"], false);
    std::map<std::string, std::string> drift;
    for (const auto& client : report["clients"]) {
        drift[client["publicKey"]] = client["drift"];
        EXPECT_EQ(client["online"], false);  // no client device, no handshake
    }
    // An empty text means no drift. The disabled client is reported because its key is on the
    // device although it should not be.
    EXPECT_EQ(drift, (std::map<std::string, std::string>{{kept.publicKey, ""},
                                                         {removed.publicKey, "missing"},
                                                         {readdressed.publicKey, "allowedIps"},
                                                         {disabled.publicKey, "disabled"}}));
    std::set<std::string> unexplained;
    for (const auto& peer : report["unexplainedPeers"]) unexplained.insert(peer["publicKey"]);
    // The disabled client's key appears here as well as in the client list, since no enabled
    // client accounts for that peer. A set is used because the order of the peers does not matter.
    EXPECT_EQ(unexplained, (std::set<std::string>{disabled.publicKey, stranger}));

    push();
    EXPECT_EQ(nlohmann::json::parse(call(api, "GET", "/" + id + "/status").body)["inSync"], true);
    EXPECT_EQ(call(api, "GET", "/999999/status").status, 404);
}

// An agent that cannot tell gives an error, never a list of clients all offline.
TEST_F(ManagementApiTest, StatusWithoutAnAnswerFromTheAgentIsAnError) {
    test::ApiInstance api{tdb.prepared(), outgoing()};
    HttpAnswer created = call(api, "POST", "", toJson(host.server));
    ASSERT_EQ(created.status, 201) << created.body << listener->err();
    const std::string id = std::to_string(nlohmann::json::parse(created.body)["id"].get<int64_t>());
    // The port was free a moment ago and this test starts nothing on it, so a connection should be
    // refused.
    const std::string nobody = "127.0.0.1:" + std::to_string(test::freePort());
    const struct {
        const char* what;
        apiui::PushSettings agent;
        // Tells whether an HTTP response comes back at all, which decides the shape of innerError
        // below.
        bool answered;
    } cases[] = {
        {"nothing listens", {nobody, token}, false},
        {"the token is refused", {"127.0.0.1:" + std::to_string(port), "wrong"}, true},
    };
    for (const auto& c : cases) {
        apiui::OutgoingSettings settings = outgoing();
        settings.push = c.agent;
        // The server was created through an instance with working settings, and only the status
        // request uses the replaced agent. The shared database still knows the id, so the answer
        // is 502 and not the 404 of an unknown server.
        test::ApiInstance other{tdb.prepared(), settings};
        HttpAnswer answer = call(other, "GET", "/" + id + "/status");
        EXPECT_EQ(answer.status, 502) << c.what;
        const auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["message"], "Failed to read the interface's status from the config listener") << c.what;
        if (c.answered) {
            // The agent did respond, so there is no transport error to pass on and innerError is
            // an empty object.
            EXPECT_EQ(body["innerError"], nlohmann::json::object()) << answer.body;
            continue;
        }
        // Without a connection, innerError carries the failed operation and the full URL, which
        // shows that the status is read from /api/status/ followed by the server's id.
        EXPECT_EQ(body["innerError"]["Op"], "Get") << answer.body;
        EXPECT_EQ(body["innerError"]["URL"], "http://" + nobody + "/api/status/" + id) << answer.body;
    }
}

}  // namespace
}  // namespace wendal
