// The traffic history with real parts: bytes sent through a real tunnel (a wireguard-go
// client in a network namespace of its own, the server's device made by the real config
// listener) show up in the traffic route, and two real `serve` replicas on one database
// sample once per period, one taking over when the other is killed.
#include "traffic/sampler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/json_writer.hpp"
#include "support/api_instance.hpp"
#include "support/fixtures.hpp"
#include "support/netns_host.hpp"
#include "support/oidc_provider.hpp"
#include "support/process.hpp"
#include "support/recording_server.hpp"
#include "support/test_database.hpp"
#include "support/wg_tools.hpp"
#include "support/wireguard_host.hpp"

namespace wendal {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;

class TrafficTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db->exec("delete from wendal_servers").ok());
        listener = host.startConfigListener(tdb.url(), port, token);
        ASSERT_TRUE(listener->waitForPort(port)) << listener->err();
        quorvel.answerWith(202);
    }

    apiui::OutgoingSettings outgoing() const {
        return {{"127.0.0.1:" + std::to_string(port), token}, {"http://" + quorvel.address(), "quorvel-token"}, {}};
    }

    // The server's device's counters of the peer: received and sent.
    std::pair<int64_t, int64_t> deviceCounters(const std::string& publicKey) const {
        for (const auto& line : test::wgDump(host.server.wireguardInterface))
            if (line.size() == 8 && line[0] == publicKey) return {std::stoll(line[5]), std::stoll(line[6])};
        ADD_FAILURE() << "no peer " << publicKey;
        return {0, 0};
    }

    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    unsigned short port = test::freePort();
    std::string token = "traffic-token";
    std::unique_ptr<test::ProductProcess> listener;
    test::RecordingServer quorvel;
};

TEST_F(TrafficTunnelTest, BytesThroughARealTunnelShowInTheRouteAlsoAcrossAReset) {
    test::ApiInstance api{tdb.prepared(), outgoing()};
    HttpAnswer created = api.call("POST", "", toJson(host.server));
    ASSERT_EQ(created.status, 201) << created.body << listener->err();
    host.server.id = nlohmann::json::parse(created.body)["id"];
    const std::string iface = host.server.wireguardInterface, sid = std::to_string(host.server.id);

    const test::KeyPair phoneKeys = test::generateKeyPair();
    Client phone = test::makeClient(host.server.id, "phone-" + iface);
    phone.publicKey = phoneKeys.publicKey;
    phone.allocatedIp = host.net + "2/32";
    ASSERT_TRUE(db->insert(phone).ok());
    const auto push = [&] {
        HttpAnswer pushed = api.call("PUT", "/" + sid, toJson(host.server));
        ASSERT_EQ(pushed.status, 204) << pushed.body << listener->err();
    };
    push();

    // The phone: its own namespace, joined to the host's by a veth pair, the server's
    // device as its one peer.
    test::NamespaceHost phoneHost("t");
    const std::string veth = "172." + std::to_string(16 + ((port >> 8) & 15)) + "." + std::to_string(port & 255) + ".";
    test::linkToHost(phoneHost, veth);
    phoneHost.startDevice(host.net + "2/24");
    const std::string keyFile = ::testing::TempDir() + "/" + phoneHost.device() + ".key";
    test::mustRun("printf '%s\\n' '" + phoneKeys.privateKey + "' > " + keyFile);
    const auto connect = [&] {
        // Set anew, the peer has no session and handshakes with its first packet.
        phoneHost.mustRunInside("wg set " + phoneHost.device() + " peer " + host.serverKeys.publicKey + " remove");
        phoneHost.mustRunInside("wg set " + phoneHost.device() + " private-key " + keyFile + " peer " +
                                host.serverKeys.publicKey + " endpoint " + veth + "1:" + std::to_string(host.port) +
                                " allowed-ips " + host.net + "0/24");
    };
    const auto ping = [&](int count, int payload) {
        int status = 0;
        const std::string out = phoneHost.runInside("busybox ping -c " + std::to_string(count) + " -s " +
                                                        std::to_string(payload) + " -i 0.2 -W 2 " + host.net + "1 2>&1",
                                                    &status);
        ASSERT_EQ(status, 0) << out;
    };
    connect();

    traffic::Sampler sampler(*db, outgoing().push, {}, "tunnel");
    const auto before = deviceCounters(phone.publicKey);
    ASSERT_TRUE(sampler.tick());  // the server's first read: the start
    ping(5, 1200);
    ASSERT_TRUE(sampler.tick());
    const auto moved = deviceCounters(phone.publicKey);
    ASSERT_GT(moved.first - before.first, 5 * 1200);
    ASSERT_GT(moved.second - before.second, 5 * 1200);

    // The status route shows the same tunnel: the phone online, with the device's counters.
    HttpAnswer status = api.call("GET", "/" + sid + "/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const auto report = nlohmann::json::parse(status.body);
    bool listed = false;
    for (const auto& c : report["clients"]) {
        if (c["id"] != phone.id) continue;
        listed = true;
        EXPECT_EQ(c["online"], true);
        EXPECT_EQ(c["receivedBytes"].get<int64_t>(), moved.first);
        EXPECT_EQ(c["sentBytes"].get<int64_t>(), moved.second);
    }
    EXPECT_TRUE(listed) << status.body;

    const auto history = [&] {
        HttpAnswer answer = api.call("GET", "/" + sid + "/client/" + std::to_string(phone.id) + "/traffic");
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["bucketSeconds"], 300);
        std::pair<int64_t, int64_t> sum{0, 0};
        for (const auto& bucket : body["buckets"]) {
            sum.first += bucket["receivedBytes"].get<int64_t>();
            sum.second += bucket["sentBytes"].get<int64_t>();
        }
        return sum;
    };
    EXPECT_EQ(history(), std::make_pair(moved.first - before.first, moved.second - before.second));

    // The peer removed by hand and put back by a push counts from zero on the device: the
    // history adds what it moved since, never a negative or wrapped-around delta.
    test::mustRun("wg set " + iface + " peer " + phone.publicKey + " remove");
    push();
    connect();
    ping(2, 100);
    const auto again = deviceCounters(phone.publicKey);
    ASSERT_LT(again.first, moved.first);
    ASSERT_TRUE(sampler.tick());
    EXPECT_EQ(history(), std::make_pair(moved.first - before.first + again.first,
                                        moved.second - before.second + again.second));
}

class TrafficReplicasTest : public test::OidcProviderSuite {
protected:
    std::map<std::string, std::optional<std::string>> env(unsigned short listen) const {
        return test::withEnvironment(provider->serveEnvironment(),
                                     {{"DATABASE_URL", tdb.url()},
                                      {"LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(listen)},
                                      {"ENV", std::nullopt},
                                      {"CONFIG_ADDRESS", "127.0.0.1:" + std::to_string(test::freePort())},
                                      {"CONFIG_TOKEN", "nobody-listens"},
                                      {"TRAFFIC_SAMPLE_SECONDS", std::to_string(kPeriod.count())}});
    }

    // Rounds so far, and the replica of the last.
    std::pair<int64_t, std::string> state() {
        auto rounds = db->selectInt("select rounds from traffic_sampler_state");
        EXPECT_TRUE(rounds.ok());
        auto by = db->selectOne<Client>("select sampled_by as name from traffic_sampler_state");
        return {rounds.ok() ? *rounds : -1, by.first.name};
    }

    static constexpr std::chrono::seconds kPeriod{2};
    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
};

TEST_F(TrafficReplicasTest, TwoReplicasSampleOncePerPeriodAndOneTakesOverWhenTheOtherIsKilled) {
    const unsigned short portA = test::freePort(), portB = test::freePort();
    auto a = std::make_unique<test::ProductProcess>(test::ProcessOptions{{"serve"}, env(portA), ""});
    auto b = std::make_unique<test::ProductProcess>(test::ProcessOptions{{"serve"}, env(portB), ""});
    ASSERT_TRUE(a->waitForPort(portA)) << a->err();
    ASSERT_TRUE(b->waitForPort(portB)) << b->err();
    const auto suffix = [](const test::ProductProcess& p) { return ":" + std::to_string(p.pid()); };
    const auto sampler = [&](const std::string& by) -> test::ProductProcess* {
        if (by.ends_with(suffix(*a))) return a.get();
        if (by.ends_with(suffix(*b))) return b.get();
        return nullptr;
    };
    for (int i = 0; i < 100 && state().first < 1; ++i) std::this_thread::sleep_for(100ms);

    const auto [roundsBefore, firstBy] = state();
    std::this_thread::sleep_for(5 * kPeriod);
    const auto [roundsAfter, stillBy] = state();
    std::cout << "five periods: " << roundsAfter - roundsBefore << " rounds, by " << firstBy << "\n";
    // One sampler: five rounds, give or take the one under way; two would make ten.
    EXPECT_GE(roundsAfter - roundsBefore, 4);
    EXPECT_LE(roundsAfter - roundsBefore, 6);
    EXPECT_EQ(stillBy, firstBy);
    test::ProductProcess* holder = sampler(firstBy);
    ASSERT_NE(holder, nullptr) << firstBy;
    test::ProductProcess* standby = holder == a.get() ? b.get() : a.get();
    EXPECT_NE(holder->err().find("This replica samples the traffic every 2 s"), std::string::npos) << holder->err();
    EXPECT_EQ(standby->err().find("samples the traffic"), std::string::npos) << standby->err();

    const std::string standbyName = suffix(*standby);
    ::kill(holder->pid(), SIGKILL);
    holder->wait();
    const auto killed = std::chrono::steady_clock::now();
    while (!state().second.ends_with(standbyName) && std::chrono::steady_clock::now() - killed < 10 * kPeriod)
        std::this_thread::sleep_for(50ms);
    const auto tookOver = std::chrono::steady_clock::now() - killed;
    std::cout << "taken over after " << std::chrono::duration_cast<std::chrono::milliseconds>(tookOver).count()
              << " ms\n";
    EXPECT_TRUE(state().second.ends_with(standbyName)) << standby->err();
    // Within two periods; the allowance is for a machine busy with other tests.
    EXPECT_LE(tookOver, 2 * kPeriod + 1s);

    const int64_t roundsTaken = state().first;
    std::this_thread::sleep_for(3 * kPeriod);
    EXPECT_GE(state().first - roundsTaken, 2);
    EXPECT_LE(state().first - roundsTaken, 4);
}

}  // namespace
}  // namespace wendal
