/*
 * Checks the join of clients with peers, and the reading of the agent's answer, with no database
 * or device. Small builders make both sides from key numbers, so the same number on a client and a
 * peer makes them match. The first test puts the drift cases and a stranger into a single answer,
 * the second takes a device in agreement to both sides of the online limit, and the third reads
 * one good agent answer and refuses several bad ones.
 */
#include "api/ui/status_join.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wireguard/keys.hpp"

namespace wendal::apiui {
namespace {

// A key of one repeated byte: equal numbers give equal texts, different numbers different keys.
std::string keyText(uint8_t n) {
    wireguard::Key key{};
    key.fill(n);
    return wireguard::encodeKey(key);
}

Client client(int64_t id, uint8_t key, const std::string& allocatedIp, bool enabled = true) {
    Client c;
    c.id = id;
    c.name = "client " + std::to_string(id);
    c.publicKey = keyText(key);
    c.allocatedIp = allocatedIp;
    c.enabled = enabled;
    return c;
}

// The values follow the order of AgentPeer's members, received before sent. A handshake of 0 also
// leaves the endpoint empty, like a peer that has never connected.
AgentPeer peer(uint8_t key, std::vector<std::string> allowedIps, int64_t handshake = 0) {
    return AgentPeer{keyText(key), handshake ? "192.0.2.1:51820" : "", handshake, 100, 200, std::move(allowedIps)};
}

// A fixed time makes the age of each handshake exact.
constexpr int64_t kNow = 1'765'900'000;

TEST(ServerStatusJson, JoinsByKeyAndReportsDriftBothWays) {
    WendalServer server;
    server.id = 7;
    server.wireguardInterface = "wg0";
    const std::vector<Client> clients = {
        client(1, 1, "10.8.0.2/32"),                   // on the device as stored, handshake just now
        client(2, 2, "10.8.0.3/32, fd00::3/128"),      // same networks in another order, handshake too old
        client(3, 3, "10.8.0.4/32"),                   // enabled, not on the device
        client(4, 4, "10.8.0.5/32"),                   // on the device with another address
        client(5, 5, "10.8.0.6/32", false),            // disabled, still on the device
        client(6, 6, "10.8.0.7/32", false),            // disabled and gone: as it should be
        client(7, 7, "10.8.0.8"),                      // no prefix: never pushed, but its key is there
        client(8, 8, "10.8.0.9/24"),                   // the device holds it masked
    };
    // Keys 3 and 6 are left out and 9 belongs to no client. The handshakes are 10, 181 and 180
    // seconds old, which puts clients 2 and 4 on either side of the default limit.
    const AgentStatus agent{true, "active",
                            {peer(1, {"10.8.0.2/32"}, kNow - 10), peer(2, {"fd00::3/128", "10.8.0.3/32"}, kNow - 181),
                             peer(4, {"10.8.9.9/32"}, kNow - 180), peer(5, {"10.8.0.6/32"}),
                             peer(7, {"10.8.0.8/32"}), peer(8, {"10.8.0.0/24"}), peer(9, {"10.8.0.99/32"})}};

    const auto json = nlohmann::json::parse(serverStatusJson(server, agent, clients, kNow, StatusSettings{}));
    EXPECT_EQ(json["id"], 7);
    EXPECT_EQ(json["wireguardInterface"], "wg0");
    EXPECT_EQ(json["up"], true);
    EXPECT_EQ(json["activeState"], "active");
    EXPECT_EQ(json["inSync"], false);

    // Online and drift are independent: client 4 is online at exactly 180 seconds although its
    // networks differ, and client 2 is in step although it is one second too late. Client 7 is
    // found by its key, but its address yields no networks to compare, hence "allowedIps".
    const struct {
        int64_t id;
        bool online;
        const char* drift;
        int64_t handshake;
    } expected[] = {
        {1, true, "", kNow - 10},      {2, false, "", kNow - 181},    {3, false, "missing", 0},
        {4, true, "allowedIps", kNow - 180}, {5, false, "disabled", 0}, {6, false, "", 0},
        {7, false, "allowedIps", 0},   {8, false, "", 0},
    };
    // Stops the test on a wrong count, as the loop would otherwise index past the end of the
    // array.
    ASSERT_EQ(json["clients"].size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& c = json["clients"][i];
        SCOPED_TRACE("client " + std::to_string(expected[i].id));
        EXPECT_EQ(c["id"], expected[i].id);
        EXPECT_EQ(c["online"], expected[i].online);
        EXPECT_EQ(c["drift"], expected[i].drift);
        EXPECT_EQ(c["latestHandshake"], expected[i].handshake);
    }
    EXPECT_EQ(json["clients"][0]["endpoint"], "192.0.2.1:51820");
    EXPECT_EQ(json["clients"][0]["receivedBytes"], 100);
    EXPECT_EQ(json["clients"][0]["sentBytes"], 200);
    // The networks shown are the device's, not the stored ones, and a client without a peer gets
    // an empty array, not a missing member.
    EXPECT_EQ(json["clients"][3]["allowedIps"], nlohmann::json::array({"10.8.9.9/32"}));
    EXPECT_EQ(json["clients"][2]["allowedIps"], nlohmann::json::array());

    // The disabled client's peer and the stranger: no enabled client explains them.
    ASSERT_EQ(json["unexplainedPeers"].size(), 2u);
    // The order is the agent's. Peers 4 and 7 are absent because their enabled clients explain
    // them in spite of the drift.
    EXPECT_EQ(json["unexplainedPeers"][0]["publicKey"], keyText(5));
    EXPECT_EQ(json["unexplainedPeers"][1]["publicKey"], keyText(9));
    EXPECT_EQ(json["unexplainedPeers"][1]["allowedIps"], nlohmann::json::array({"10.8.0.99/32"}));
}

TEST(ServerStatusJson, InSyncAndTheOnlineLimit) {
    const std::vector<Client> clients = {client(1, 1, "10.8.0.2/32")};
    const AgentStatus agent{true, "", {peer(1, {"10.8.0.2/32"}, kNow - 30)}};
    // The handshake is 30 seconds old, so a limit of 30 still counts as online and 29 does not.
    // inSync stays true both times: being offline is no drift.
    for (const auto& [seconds, online] : {std::pair{30, true}, {29, false}}) {
        const auto json =
            nlohmann::json::parse(serverStatusJson(WendalServer{}, agent, clients, kNow, {std::chrono::seconds(seconds)}));
        EXPECT_EQ(json["inSync"], true);
        EXPECT_EQ(json["clients"][0]["online"], online) << seconds;
        EXPECT_EQ(json["unexplainedPeers"], nlohmann::json::array());
    }
}

TEST(AgentStatusAnswer, ReadsTheAgentsJsonAndRefusesOtherBodies) {
    // receivedBytes is 2^64 - 1, the largest unsigned 64-bit value, which a signed or
    // floating-point reading would not keep.
    auto read = parseAgentStatus(
        R"({"wireguardInterface":"wg0","up":true,"activeState":"active","peers":[{"publicKey":"k","endpoint":"e",)"
        R"("latestHandshake":5,"receivedBytes":18446744073709551615,"sentBytes":2,"allowedIps":["10.8.0.2/32"]}]})");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_TRUE(read->up);
    EXPECT_EQ(read->activeState, "active");
    ASSERT_EQ(read->peers.size(), 1u);
    EXPECT_EQ(read->peers[0].receivedBytes, 18446744073709551615u);
    EXPECT_EQ(read->peers[0].allowedIps, std::vector<std::string>{"10.8.0.2/32"});

    // In turn: no text, an array, "up" as a string, "peers" absent, and a peer with nothing but
    // its key.
    for (const char* body : {"", "[]", R"({"up":"yes","activeState":"","peers":[]})", R"({"up":true,"activeState":""})",
                             R"({"up":true,"activeState":"","peers":[{"publicKey":"k"}]})"}) {
        auto refused = parseAgentStatus(body);
        ASSERT_FALSE(refused.ok()) << body;
        // rfind from position 0 finds the prefix only at the very start; the rest of the message
        // is left open.
        EXPECT_EQ(refused.error().message.rfind("the agent's answer does not read: ", 0), 0u) << refused.error().message;
    }
}

}  // namespace
}  // namespace wendal::apiui
