// The package on a real host: Debian 12 under QEMU with real systemd and the kernel's
// WireGuard (tests/guest/run-guest-test boots it and runs this program). The built package
// is installed with dpkg and both its units are started; everything is then checked from
// here through the management API, and in the guest through its command channel.
//
// The tests run in the order they are written and build on one another: one server whose
// clients change, one client that keeps a session from a network namespace in the guest,
// a restart of the agent, a reboot, the server's deletion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json_writer.hpp"
#include "database/records.hpp"
#include "guest_shell.hpp"
#include "support/http_client.hpp"
#include "support/metrics_text.hpp"
#include "support/oidc_provider.hpp"
#include "support/recording_server.hpp"
#include "support/test_database.hpp"
#include "support/wg_tools.hpp"

namespace wendal {
namespace {

using namespace std::chrono_literals;
using test::GuestAnswer;
using test::HttpAnswer;

// The guest's side of QEMU's user-mode network: the host's loopback is 10.0.2.2 there.
constexpr const char* kHostFromGuest = "10.0.2.2";
constexpr const char* kIface = "wg-guest";
constexpr const char* kBadIface = "wg-bad";
// The client's namespace reaches the server over a veth pair on this network.
constexpr const char* kServerEndpoint = "10.99.0.1";
// Each unit's metrics on the guest's loopback, set in the unit's own settings file.
constexpr int kConfigMetricsPort = 9586;
constexpr int kServeMetricsPort = 9587;

unsigned short portFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? static_cast<unsigned short>(std::atoi(value)) : 0;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A file written in the guest through the channel (a here-document: the text must not
// hold the end mark's line).
std::string writeFile(const std::string& path, const std::string& text) {
    return "cat >" + path + " <<'WENDAL_END'\n" + text + (text.ends_with('\n') ? "" : "\n") + "WENDAL_END\n";
}

// The peers of a device, public key to allowed IPs, from `wg show <iface> allowed-ips`.
std::map<std::string, std::string> parsePeers(const std::string& out) {
    std::map<std::string, std::string> peers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) peers[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return peers;
}

// One peer's session as the server's device sees it: where it talks from and its last
// handshake. A peer removed and added again loses both.
struct Session {
    std::string endpoint;
    long latestHandshake = 0;
};

struct Guest {
    test::GuestShell shell{portFromEnvironment("WENDAL_GUEST_SHELL_PORT")};
    unsigned short servePort = portFromEnvironment("WENDAL_GUEST_SERVE_PORT");
    unsigned short listenerPort = portFromEnvironment("WENDAL_GUEST_LISTENER_PORT");
    test::OidcProvider provider;
    test::RecordingServer quorvel;
    test::TestDatabase database;
    std::string configToken = "guest-config-token";
    std::string accessToken;
    int64_t serverId = 0;
    test::KeyPair serverKeys = test::generateKeyPair();
    Client peer;             // the client in the guest's namespace
    test::KeyPair peerKeys;  // its keys

    GuestAnswer run(const std::string& command, std::chrono::seconds limit = 120s) const {
        return shell.run(command, limit);
    }
    std::string out(const std::string& command) const { return run(command).out; }

    HttpAnswer api(const std::string& method, const std::string& path, const std::string& body = "") const {
        return test::httpRequest(servePort, method, "/api/management/server" + path,
                                 {{"Authorization", "Bearer " + accessToken}}, body);
    }

    std::map<std::string, std::string> devicePeers() const { return parsePeers(out("wg show " + std::string(kIface) + " allowed-ips")); }

    Session session(const std::string& publicKey) const {
        Session s;
        std::istringstream dump(out("wg show " + std::string(kIface) + " dump"));
        for (std::string line; std::getline(dump, line);) {
            std::istringstream fields(line);
            std::string key, psk, endpoint, ips, handshake;
            if (!(fields >> key >> psk >> endpoint >> ips >> handshake) || key != publicKey) continue;
            s.endpoint = endpoint;
            s.latestHandshake = std::atol(handshake.c_str());
        }
        return s;
    }

    // GET /metrics of a unit's listener on the guest's loopback, through bash's /dev/tcp (the
    // guest has no HTTP client): the exposition, without the answer's header.
    std::string metrics(int port) const {
        const std::string answer = out("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                       " && printf \"GET /metrics HTTP/1.0\\r\\n\\r\\n\" >&3 && cat <&3'");
        const auto body = answer.find("\r\n\r\n");
        return body == std::string::npos ? "" : answer.substr(body + 4);
    }

    // The guest's settings for both units, in the file the package reads.
    std::string settings() const {
        const std::string hostUrl = replaced(database.url(), "127.0.0.1", kHostFromGuest);
        return "DATABASE_URL=" + hostUrl + "\n" +
               "LISTEN_ADDRESS=:8090\n"
               "OIDC_DOMAIN=" + provider.domain() + "\n" +
               "OIDC_SERVER_CLIENT_ID=" + provider.serverClientId() + "\n" +
               "OIDC_SERVER_CLIENT_SECRET=" + provider.serverClientSecret() + "\n" +
               "OIDC_FRONTEND_CLIENT_ID=" + provider.frontendClientId() + "\n" +
               // The guest's own address: the listener is reachable through QEMU's forward,
               // and `serve` beside it calls it there.
               "CONFIG_ADDRESS=10.0.2.15:8091\n"
               "CONFIG_TOKEN=" + configToken + "\n" +
               "QUORVEL_SERVER=http://" + kHostFromGuest + ":" + std::to_string(quorvel.port()) + "\n" +
               "QUORVEL_SERVER_ACCESS_TOKEN=quorvel-token\n"
               "SSL_CERT_FILE=/etc/wendal-test-ca.crt\n";
    }

    // The issuer is https://127.0.0.1:<port> and its certificate is made out to that
    // address, so `serve` in the guest must find the provider there too: systemd's socket
    // proxy passes the guest's port on to the host's.
    std::string providerForward() const {
        const std::string port = provider.domain().substr(provider.domain().rfind(':') + 1);
        return writeFile("/etc/systemd/system/wendal-test-provider.socket",
                         "[Socket]\nListenStream=127.0.0.1:" + port + "\n\n[Install]\nWantedBy=sockets.target\n") +
               writeFile("/etc/systemd/system/wendal-test-provider.service",
                         "[Service]\nExecStart=/lib/systemd/systemd-socket-proxyd " + std::string(kHostFromGuest) + ":" +
                             port + "\n");
    }

    // Waits until `serve` answers the API (it starts after discovery at the provider).
    bool waitForApi(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                if (api("GET", "").status == 200) return true;
            } catch (const std::exception&) {
                // Not listening yet: QEMU's forward closes the connection at once.
            }
            std::this_thread::sleep_for(1s);
        }
        return false;
    }
};

class GuestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        guest = new Guest;
        ASSERT_TRUE(guest->servePort && guest->listenerPort) << "run through tests/guest/run-guest-test";
        // Under emulation on a busy machine the first boot takes minutes.
        ASSERT_TRUE(guest->shell.waitUntilUp(600s)) << "the guest's command channel never answered";
        Status started = guest->provider.start();
        ASSERT_TRUE(started) << started.error().message;
        guest->quorvel.answerWith(202);
        auto token = guest->provider.fetchAccessToken();
        ASSERT_TRUE(token.ok()) << token.error().message;
        guest->accessToken = *token;

        const char* package = std::getenv("WENDAL_GUEST_PACKAGE");
        GuestAnswer installed = guest->run(std::string("mkdir -p /tmp/package && tar -xf ") + (package ? package : "/dev/vdb") +
                                           " -C /tmp/package && dpkg -i /tmp/package/*.deb", 300s);
        ASSERT_EQ(installed.status, 0) << installed.out;
        // Installed and not yet configured, the package starts nothing.
        EXPECT_EQ(guest->out("systemctl is-active wendal-vpn-serve.service wendal-vpn-config.service"), "inactive\ninactive\n");

        GuestAnswer configured = guest->run(
            writeFile("/etc/wendal-test-ca.crt", test::run("cat " + guest->provider.caFile())) +
            writeFile("/etc/default/wendal-vpn-server", guest->settings()) +
            // What differs between the units goes in each one's own file.
            writeFile("/etc/default/wendal-vpn-config", "METRICS_ADDRESS=127.0.0.1:" + std::to_string(kConfigMetricsPort)) +
            writeFile("/etc/default/wendal-vpn-serve", "METRICS_ADDRESS=127.0.0.1:" + std::to_string(kServeMetricsPort)) +
            guest->providerForward() +
            "systemctl daemon-reload && systemctl enable --now wendal-test-provider.socket && "
            "systemctl enable --now wendal-vpn-config.service wendal-vpn-serve.service");
        ASSERT_EQ(configured.status, 0) << configured.out;
        ASSERT_TRUE(guest->waitForApi(180s)) << guest->out("journalctl -b -u wendal-vpn-serve -u wendal-vpn-config --no-pager | tail -n 40");
    }

    static void TearDownTestSuite() {
        delete guest;
        guest = nullptr;
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << guest->out("journalctl -b --no-pager | tail -n 60") << std::endl;
    }

    static inline Guest* guest = nullptr;
};

Client makeClient(const std::string& name, const test::KeyPair& keys, const std::string& address) {
    Client c;
    c.name = name;
    c.publicKey = keys.publicKey;
    c.privateKey = keys.privateKey;
    c.allocatedIp = address;
    // Only the tunnel's network: wg-quick in the client's namespace then needs no policy
    // routing or firewall rules, which the guest has no tools for.
    c.allowedIp = "10.77.0.0/24";
    c.enabled = true;
    return c;
}

int64_t idOf(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body)["id"]; }

WendalServer makeServer(const std::string& name, const std::string& iface, uint16_t port, const std::string& address,
                        const test::KeyPair& keys) {
    WendalServer s;
    s.name = name;
    s.wireguardInterface = iface;
    s.listenPort = port;
    s.address = address;
    s.publicKey = keys.publicKey;
    s.privateKey = keys.privateKey;
    return s;
}

TEST_F(GuestTest, CreatingAServerStartsItsUnitUnderSystemd) {
    WendalServer server = makeServer("guest", kIface, 51820, "10.77.0.1/24", guest->serverKeys);
    server.endpoint = kServerEndpoint;
    server.mtu = 1420;
    server.persistentKeepalive = 25;
    HttpAnswer created = guest->api("POST", "", toJson(server));
    ASSERT_EQ(created.status, 201) << created.body;
    guest->serverId = idOf(created);

    EXPECT_EQ(guest->out("systemctl is-active wg-quick@wg-guest.service; systemctl is-enabled wg-quick@wg-guest.service"),
              "active\nenabled\n");
    EXPECT_EQ(guest->out("wg show wg-guest listen-port"), "51820\n");
    EXPECT_EQ(guest->out("ip -br addr show wg-guest | tr -s ' ' | cut -d' ' -f3"), "10.77.0.1/24\n");
}

TEST_F(GuestTest, ClientInANamespaceCompletesAHandshakeAndPings) {
    ASSERT_NE(guest->serverId, 0);
    const std::string clients = "/" + std::to_string(guest->serverId) + "/client";
    guest->peerKeys = test::generateKeyPair();
    guest->peer = makeClient("peer", guest->peerKeys, "10.77.0.2/32");
    HttpAnswer created = guest->api("POST", clients, toJson(guest->peer));
    ASSERT_EQ(created.status, 201) << created.body;
    guest->peer.id = idOf(created);
    guest->peer.wendalServerId = guest->serverId;
    EXPECT_EQ(guest->devicePeers(), (std::map<std::string, std::string>{{guest->peerKeys.publicKey, "10.77.0.2/32"}}));

    HttpAnswer file = guest->api("GET", clients + "/" + std::to_string(guest->peer.id) + "/config");
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_NE(file.body.find("Endpoint = 10.99.0.1:51820"), std::string::npos) << file.body;

    // The downloaded file as it is, brought up by wg-quick in a namespace joined to the
    // guest's own by a veth pair.
    GuestAnswer up = guest->run(
        "set -e\n"
        "ip netns add peer\n"
        "ip link add veth-server type veth peer name veth-peer netns peer\n"
        "ip addr add 10.99.0.1/24 dev veth-server && ip link set veth-server up\n"
        "ip -n peer addr add 10.99.0.2/24 dev veth-peer && ip -n peer link set veth-peer up && ip -n peer link set lo up\n" +
        writeFile("/tmp/wgpeer.conf", file.body) +
        "chmod 600 /tmp/wgpeer.conf\n"
        "ip netns exec peer wg-quick up /tmp/wgpeer.conf\n"
        "ip netns exec peer ping -c 3 -W 5 10.77.0.1\n");
    ASSERT_EQ(up.status, 0) << up.out;
    Session session = guest->session(guest->peerKeys.publicKey);
    EXPECT_EQ(session.endpoint.rfind("10.99.0.2:", 0), 0u) << session.endpoint;
    EXPECT_GT(session.latestHandshake, 0);
}

TEST_F(GuestTest, ClientChangesReachTheKernelDeviceAtOnceAndKeepOtherSessions) {
    ASSERT_NE(guest->peer.id, 0);
    const std::string clients = "/" + std::to_string(guest->serverId) + "/client";
    const Session before = guest->session(guest->peerKeys.publicKey);
    ASSERT_GT(before.latestHandshake, 0);
    const std::string peerKey = guest->peerKeys.publicKey;

    test::KeyPair otherKeys = test::generateKeyPair();
    Client other = makeClient("other", otherKeys, "10.77.0.3/32");
    HttpAnswer created = guest->api("POST", clients, toJson(other));
    ASSERT_EQ(created.status, 201) << created.body;
    other.id = idOf(created);
    other.wendalServerId = guest->serverId;
    const std::string otherPath = clients + "/" + std::to_string(other.id);

    struct Step {
        const char* what;
        std::string method;
        std::function<void(Client&)> change;
        std::map<std::string, std::string> expected;
    };
    const std::vector<Step> steps = {
        {"added", "", nullptr, {{peerKey, "10.77.0.2/32"}, {otherKeys.publicKey, "10.77.0.3/32"}}},
        {"address changed", "PUT", [](Client& c) { c.allocatedIp = "10.77.0.4/32"; },
         {{peerKey, "10.77.0.2/32"}, {otherKeys.publicKey, "10.77.0.4/32"}}},
        {"disabled", "PUT", [](Client& c) { c.enabled = false; }, {{peerKey, "10.77.0.2/32"}}},
        {"enabled", "PUT", [](Client& c) { c.enabled = true; },
         {{peerKey, "10.77.0.2/32"}, {otherKeys.publicKey, "10.77.0.4/32"}}},
        {"deleted", "DELETE", nullptr, {{peerKey, "10.77.0.2/32"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change) step.change(other);
        if (!step.method.empty()) {
            HttpAnswer changed = guest->api(step.method, otherPath, step.method == "PUT" ? toJson(other) : "");
            ASSERT_GE(changed.status, 200) << changed.body;
            ASSERT_LT(changed.status, 300) << changed.body;
        }
        EXPECT_EQ(guest->devicePeers(), step.expected);
        // The client in the namespace keeps its session: the server still knows where it
        // talks from, and the last handshake stands.
        Session now = guest->session(peerKey);
        EXPECT_EQ(now.endpoint, before.endpoint);
        EXPECT_GE(now.latestHandshake, before.latestHandshake);
    }
    GuestAnswer ping = guest->run("ip netns exec peer ping -c 2 -W 5 10.77.0.1");
    EXPECT_EQ(ping.status, 0) << ping.out;

    // The status route reads the kernel device through the agent under the real systemd:
    // the unit active, the peer online with the bytes of its pings, nothing drifting.
    HttpAnswer status = guest->api("GET", "/" + std::to_string(guest->serverId) + "/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const auto report = nlohmann::json::parse(status.body);
    EXPECT_EQ(report["activeState"], "active") << status.body;
    EXPECT_EQ(report["inSync"], true) << status.body;
    bool listed = false;
    for (const auto& c : report["clients"]) {
        if (c["publicKey"] != peerKey) continue;
        listed = true;
        EXPECT_EQ(c["online"], true) << status.body;
        EXPECT_GT(c["receivedBytes"].get<int64_t>(), 0) << status.body;
        EXPECT_EQ(c["drift"], "") << status.body;
    }
    EXPECT_TRUE(listed) << status.body;

    // Prometheus' view of the same device, from the agent's metrics listener inside its
    // sandbox; and the pushes as serve counted them.
    const std::string agent = guest->metrics(kConfigMetricsPort);
    const std::map<std::string, std::string> labels = {
        {"interface", kIface}, {"public_key", peerKey}, {"allowed_ips", "10.77.0.2/32"}, {"friendly_name", "peer"}};
    EXPECT_GT(test::metricValue(agent, "wireguard_received_bytes_total", labels).value_or(0), 0) << agent;
    EXPECT_GT(test::metricValue(agent, "wireguard_latest_handshake_seconds", labels).value_or(0), 0) << agent;
    EXPECT_EQ(test::metricValue(agent, "wendal_wireguard_device_up", {{"interface", kIface}}), 1) << agent;
    // A write for the server's creation, the two clients' creations, the three changes and
    // the deletion of the other client.
    const std::string web = guest->metrics(kServeMetricsPort);
    EXPECT_EQ(test::metricValue(web, "wendal_config_push_duration_seconds_count", {{"operation", "write"}}).value_or(0), 7)
        << web;
    EXPECT_EQ(test::metricValue(web, "wendal_config_push_failures_total", {{"operation", "write"}}).value_or(0), 0) << web;
}

TEST_F(GuestTest, RestartingTheAgentLeavesTheDeviceAlone) {
    ASSERT_NE(guest->peer.id, 0);
    const std::string state =
        "systemctl show -p InvocationID --value wg-quick@wg-guest.service; cat /sys/class/net/wg-guest/ifindex; "
        "wg show wg-guest endpoints";
    const std::string before = guest->out(state);
    GuestAnswer restarted = guest->run("systemctl restart wendal-vpn-config.service && systemctl is-active wendal-vpn-config.service");
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    EXPECT_EQ(guest->out(state), before);
    EXPECT_EQ(guest->run("ip netns exec peer ping -c 1 -W 5 10.77.0.1").status, 0);
}

// wg-quick refuses the address, so systemd's start job fails: the push, and with it the
// request, fails, and the file stays for the administrator to read.
TEST_F(GuestTest, AFailedStartIsAnswered500) {
    WendalServer bad = makeServer("bad", kBadIface, 51821, "10.0.0.1/33", test::generateKeyPair());
    HttpAnswer created = guest->api("POST", "", toJson(bad));
    EXPECT_EQ(created.status, 500) << created.body;
    EXPECT_EQ(guest->out("systemctl is-failed wg-quick@wg-bad.service; test -f /etc/wireguard/wg-bad.conf && echo kept"),
              "failed\nkept\n");

    int64_t badId = 0;
    for (const auto& server : nlohmann::json::parse(guest->api("GET", "").body)) {
        if (server["wireguardInterface"] == kBadIface) badId = server["id"];
    }
    ASSERT_NE(badId, 0) << "the server stays stored";
    // The listener itself, asked again from the host through QEMU's forward, fails the same way.
    HttpAnswer again = test::httpRequest(guest->listenerPort, "PUT", "/api/config/" + std::to_string(badId),
                                         {{"Authorization", "Bearer " + guest->configToken}});
    EXPECT_EQ(again.status, 500) << again.body;

    // Deleted again, so that the reboot below brings up the good server alone.
    HttpAnswer deleted = guest->api("DELETE", "/" + std::to_string(badId));
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_EQ(guest->out("test -e /etc/wireguard/wg-bad.conf || echo gone"), "gone\n");
}

TEST_F(GuestTest, RebootingBringsTheInterfaceBack) {
    ASSERT_NE(guest->peer.id, 0);
    const std::string bootId = guest->out("cat /proc/sys/kernel/random/boot_id");
    guest->run("systemctl reboot", 10s);
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    std::string now = bootId;
    while (now == bootId && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2s);
        GuestAnswer answer = guest->run("cat /proc/sys/kernel/random/boot_id", 30s);
        if (answer.status == 0) now = answer.out;
    }
    ASSERT_NE(now, bootId) << "the guest did not come back";
    // The channel answers early in the boot; the units the boot starts are waited for.
    guest->run("systemctl is-system-running --wait", 300s);

    EXPECT_EQ(guest->out("systemctl is-active wg-quick@wg-guest.service"), "active\n");
    EXPECT_EQ(guest->devicePeers(), (std::map<std::string, std::string>{{guest->peerKeys.publicKey, "10.77.0.2/32"}}));
    EXPECT_TRUE(guest->waitForApi(180s)) << "serve did not come back";
}

TEST_F(GuestTest, DeletingTheServerStopsAndDisablesItsUnit) {
    ASSERT_NE(guest->serverId, 0);
    const std::string server = "/" + std::to_string(guest->serverId);
    HttpAnswer refused = guest->api("DELETE", server);
    EXPECT_EQ(refused.status, 409) << refused.body;
    HttpAnswer client = guest->api("DELETE", server + "/client/" + std::to_string(guest->peer.id));
    ASSERT_EQ(client.status, 204) << client.body;
    HttpAnswer deleted = guest->api("DELETE", server);
    ASSERT_EQ(deleted.status, 204) << deleted.body;

    EXPECT_EQ(guest->out("systemctl is-active wg-quick@wg-guest.service; systemctl is-enabled wg-quick@wg-guest.service; "
                         "test -e /etc/wireguard/wg-guest.conf || echo 'file gone'; "
                         "test -e /sys/class/net/wg-guest || echo 'device gone'"),
              "inactive\ndisabled\nfile gone\ndevice gone\n");
}

}  // namespace
}  // namespace wendal
