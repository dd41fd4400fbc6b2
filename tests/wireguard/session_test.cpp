// Sessions survive a push: a server device and three client devices, each in a network
// namespace of its own and joined to the server's by a veth pair, exchange traffic; pushes
// that add, remove, re-key or re-address other clients must not cost the running clients
// their sessions. The devices are wireguard-go ones, or kernel ones when
// WENDAL_TEST_KERNEL_DEVICES is 1 (the run inside a virtual machine, tests/wireguard/kernel).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/config/interface_status.hpp"
#include "support/netns_host.hpp"
#include "support/wg_tools.hpp"
#include "wireguard/interface_control.hpp"
#include "wireguard/wgctrl.hpp"

namespace wendal::wireguard {
namespace {

using namespace std::chrono_literals;

using test::link;
using test::mustRun;
using test::NamespaceHost;

// One session as both ends see it: when each completed its last handshake (seconds since
// the epoch), and where the server's device saw the client's packets come from.
struct Session {
    std::string clientHandshake, serverHandshake, serverEndpoint;

    bool operator==(const Session&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Session& s) {
    return out << "handshake " << s.clientHandshake << " (server: " << s.serverHandshake << "), endpoint "
               << s.serverEndpoint;
}

constexpr uint16_t kServerPort = 51899;

class SessionTest : public ::testing::Test {
protected:
    // A client device in a namespace of its own, with a record on the server's side.
    struct ClientHost {
        std::string tag;
        std::unique_ptr<NamespaceHost> host;
        test::KeyPair keys;
        int64_t id = 0;
    };

    void SetUp() override {
        serverHost.startDevice("10.99.0.1/24");
        auto opened = serverHost.openControl();
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        control.emplace(std::move(opened).value());
        server.id = 1;
        server.wireguardInterface = serverHost.device();
        server.privateKey = serverKeys.privateKey;
        server.listenPort = kServerPort;
        for (const std::string tag : {"a", "b", "c"}) addClientHost(tag);
        push("start");
        for (ClientHost& client : clientHosts) connect(client);
    }

    void addClientHost(const std::string& tag) {
        const int n = static_cast<int>(clientHosts.size());
        ClientHost& client =
            clientHosts.emplace_back(ClientHost{tag, std::make_unique<NamespaceHost>(tag), test::generateKeyPair()});
        link(serverHost, *client.host, 241 + n);
        client.host->startDevice("10.99.0." + std::to_string(n + 2) + "/24");
        client.id = addClient(client.keys.publicKey, "10.99.0." + std::to_string(n + 2) + "/32").id;
    }

    Client& addClient(const std::string& publicKey, const std::string& allocatedIp) {
        Client record;
        record.id = static_cast<int64_t>(clients.size()) + 1;
        record.publicKey = publicKey;
        record.allocatedIp = allocatedIp;
        record.enabled = true;
        return clients.emplace_back(record);
    }

    Client& recordOf(const ClientHost& client) {
        for (Client& record : clients)
            if (record.id == client.id) return record;
        throw std::logic_error("client " + client.tag + " has no record");
    }

    void push(const std::string& what) {
        Status pushed = updateWireguard(server, clients, control->readDevice(server.wireguardInterface), *control);
        ASSERT_TRUE(pushed.ok()) << what << ": " << pushed.error().message;
    }

    // Gives the client device its key and the server as its one peer, with the preshared
    // key the server holds for it.
    void connect(ClientHost& client) {
        const std::string file = ::testing::TempDir() + "/" + client.host->device();
        mustRun("printf '%s\\n' '" + client.keys.privateKey + "' > " + file + ".key");
        std::string peer = "peer " + serverKeys.publicKey;
        if (const std::string& psk = recordOf(client).presharedKey; !psk.empty()) {
            mustRun("printf '%s\\n' '" + psk + "' > " + file + ".psk");
            peer += " preshared-key " + file + ".psk";
        }
        const int subnet = 241 + static_cast<int>(&client - clientHosts.data());
        client.host->mustRunInside("wg set " + client.host->device() + " private-key " + file + ".key " + peer +
                                   " endpoint 192.168." + std::to_string(subnet) + ".1:" +
                                   std::to_string(kServerPort) + " allowed-ips 10.99.0.0/24");
    }

    // The output of three pings of the server through the tunnel, and whether one came back.
    std::pair<bool, std::string> ping(const ClientHost& client) {
        int status = 0;
        const std::string out = client.host->runInside("busybox ping -c 3 -i 0.2 -W 1 10.99.0.1 2>&1", &status);
        return {status == 0, out};
    }

    Session session(const ClientHost& client) {
        const auto fromClient = client.host->peerLine(serverKeys.publicKey);
        const auto fromServer = serverHost.peerLine(client.keys.publicKey);
        if (fromClient.empty() || fromServer.empty()) return {"no such peer", "no such peer", "no such peer"};
        return {fromClient[4], fromServer[4], fromServer[2]};
    }

    test::KeyPair serverKeys = test::generateKeyPair();
    NamespaceHost serverHost{"s"};
    std::vector<ClientHost> clientHosts;
    std::optional<Control> control;
    WendalServer server;
    std::vector<Client> clients;
};

TEST_F(SessionTest, PushesThatChangeOtherClientsKeepTheRunningSessions) {
    std::map<std::string, Session> sessions;
    for (const ClientHost& client : clientHosts) {
        const auto [reached, out] = ping(client);
        ASSERT_TRUE(reached) << client.tag << ": " << out;
        sessions[client.tag] = session(client);
        ASSERT_NE(sessions[client.tag].clientHandshake, "0") << client.tag;
        ASSERT_NE(sessions[client.tag].serverHandshake, "0") << client.tag;
        EXPECT_EQ(sessions[client.tag].serverEndpoint.rfind("192.168.", 0), 0u) << sessions[client.tag].serverEndpoint;
        std::cout << "client " << client.tag << ": " << sessions[client.tag] << "\n";
    }
    ClientHost &b = clientHosts[1], &c = clientHosts[2];

    // An initiator whose handshake answer came late (a loaded machine, an emulated one)
    // sends its initiation again after 5 s and a third of a second at most, and the
    // handshake it then completes is as new as one a push would cause. So the sessions
    // are read again once that time has passed, before the first push. This wait also
    // keeps a new handshake out of the second of the old one: their times have whole
    // seconds.
    std::this_thread::sleep_for(5500ms);
    for (const ClientHost& client : clientHosts) {
        const Session settled = session(client);
        if (settled != sessions[client.tag]) std::cout << "client " << client.tag << " settled: " << settled << "\n";
        ASSERT_NE(settled.clientHandshake, "0") << client.tag;
        sessions[client.tag] = settled;
    }
    // Each step changes the server's clients and names the clients whose sessions it may
    // end; every other client's session must come through unchanged.
    const struct {
        const char* what;
        std::function<void()> edit;
        std::set<std::string> ended;
    } steps[] = {
        {"another client added", [&] { addClient(test::generateKeyPair().publicKey, "10.99.0.9/32"); }, {}},
        // The client itself keeps its session too: its peer is updated, not created anew.
        {"a client's allowed IPs grown", [&] { recordOf(c).allocatedIp += ", 10.98.4.0/24"; }, {}},
        {"a client removed", [&] { std::erase_if(clients, [&](const Client& r) { return r.id == c.id; }); }, {"c"}},
        // b's device does not have that key: b could not handshake again, though its
        // running session need not end.
        {"a client's preshared key set", [&] { recordOf(b).presharedKey = test::generatePresharedKey(); }, {"b"}},
        {"a client's public key changed", [&] {
             b.keys = test::generateKeyPair();
             recordOf(b).publicKey = b.keys.publicKey;
         }, {"b"}},
        {"the keepalive of every client changed", [&] { server.persistentKeepalive = 25; }, {}},
    };
    std::set<std::string> running{"a", "b", "c"};
    for (const auto& step : steps) {
        step.edit();
        push(step.what);
        for (const std::string& tag : step.ended) running.erase(tag);
        for (const ClientHost& client : clientHosts) {
            if (!running.contains(client.tag)) continue;
            // Replacing the peer would drop the server's session: the client's next
            // packets would find no keys there until the client gives up and handshakes
            // again, seconds later.
            const auto [reached, out] = ping(client);
            EXPECT_TRUE(reached && out.find("3 packets received") != std::string::npos)
                << step.what << ", client " << client.tag << ": " << out;
            const Session now = session(client);
            EXPECT_EQ(now, sessions[client.tag]) << step.what << ", client " << client.tag;
            std::cout << step.what << ": client " << client.tag << ": " << now << "\n";
        }
    }

    // The re-keyed client, given its new key and the preshared key, gets a new session:
    // its new peer is complete.
    connect(b);
    const auto [reached, out] = ping(b);
    EXPECT_TRUE(reached) << out;
    const Session renewed = session(b);
    std::cout << "b with its new key: " << renewed << "\n";
    EXPECT_GT(std::atoll(renewed.serverHandshake.c_str()), std::atoll(sessions["b"].serverHandshake.c_str()));
    const auto dump = serverHost.inside([&] { return test::wgDump(serverHost.device()); });
    EXPECT_EQ(dump.size(), 4u);  // the device, a, b and the client added without a device
}

// The host agent's report of the server's device shows what went through the tunnel, as
// the device counts it, over UAPI (wireguard-go) or netlink (the kernel).
TEST_F(SessionTest, TheAgentsReportShowsTheTrafficThroughTheTunnel) {
    const ClientHost& a = clientHosts[0];
    // No systemd here: the unit's state stays empty, the device is read all the same.
    const auto report = [&] {
        auto status = serverHost.inside([&] { return apiconfig::readInterfaceStatus(server, "unix:path=/nonexistent"); });
        if (!status) throw std::runtime_error(status.error().message);
        const auto json = nlohmann::json::parse(apiconfig::statusJson(*status));
        EXPECT_EQ(json["up"], true);
        EXPECT_EQ(json["activeState"], "");
        EXPECT_EQ(json["peers"].size(), 3u);
        for (const auto& peer : json["peers"])
            if (peer["publicKey"] == a.keys.publicKey) return peer;
        throw std::runtime_error("client a is not in the report");
    };
    const auto before = report();
    EXPECT_EQ(before["latestHandshake"], 0);
    EXPECT_EQ(before["endpoint"], "");

    constexpr int kPayload = 1000, kPings = 3;
    int status = 0;
    const std::string out =
        a.host->runInside("busybox ping -c 3 -s " + std::to_string(kPayload) + " -i 0.2 -W 1 10.99.0.1 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const auto after = report();
    const auto line = serverHost.peerLine(a.keys.publicKey);
    ASSERT_EQ(line.size(), 8u);
    std::cout << "agent: " << after.dump() << "\nwg:    " << line[2] << " " << line[4] << " " << line[5] << " "
              << line[6] << "\n";
    // The pings and their answers, each carrying the payload, besides the handshake.
    EXPECT_GE(after["receivedBytes"].get<uint64_t>() - before["receivedBytes"].get<uint64_t>(), kPayload * kPings);
    EXPECT_GE(after["sentBytes"].get<uint64_t>() - before["sentBytes"].get<uint64_t>(), kPayload * kPings);
    EXPECT_EQ(after["receivedBytes"], std::stoull(line[5]));
    EXPECT_EQ(after["sentBytes"], std::stoull(line[6]));
    EXPECT_EQ(after["latestHandshake"], std::stoll(line[4]));
    EXPECT_NE(after["latestHandshake"], 0);
    EXPECT_EQ(after["endpoint"], line[2]);
    EXPECT_EQ(after["endpoint"].get<std::string>().rfind("192.168.241.2:", 0), 0u);
    EXPECT_EQ(after["allowedIps"], nlohmann::json::array({"10.99.0.2/32"}));
}

}  // namespace
}  // namespace wendal::wireguard
