// A real Prometheus (Debian's package) scraping both services' METRICS_ADDRESS every
// second: it accepts what they expose, and its query API returns the bytes a client sent
// through a real tunnel, under the exporter's names, and the pushes `serve` made.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>

#include "base/json_writer.hpp"
#include "database/db_map.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/oidc_provider.hpp"
#include "support/process.hpp"
#include "support/prometheus_server.hpp"
#include "support/recording_server.hpp"
#include "support/test_database.hpp"
#include "support/tunnel_client.hpp"
#include "support/wireguard_host.hpp"

namespace wendal {
namespace {

using test::httpRequest;

// Runs the product twice against one database: `config` and `serve` share a token and the address
// of configPort, so a change sent to `serve` travels on to `config`. Each exposes metrics on a
// port of its own, and those two ports are what the test gives Prometheus to scrape.
class PrometheusTest : public test::OidcProviderSuite {
protected:
    void SetUp() override {
        // A skip here leaves listener and serve null; gtest then doesn't run the test body, which
        // dereferences both.
        if (!test::PrometheusServer::installed())
            GTEST_SKIP() << "Debian's prometheus is not installed (" << test::PrometheusServer::kBinary
                         << "); scripts/install-deps installs it";
        auto configEnv = host.environment(tdb.url());
        configEnv["CONFIG_ADDRESS"] = "127.0.0.1:" + std::to_string(configPort);
        configEnv["CONFIG_TOKEN"] = token;
        configEnv["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(configMetricsPort);
        listener = std::make_unique<test::ProductProcess>(
            test::ProcessOptions{{"config"}, configEnv, host.workDir.string()});
        // Set before `serve` starts, so that even its first request to this server finds the
        // answer ready.
        quorvel.answerWith(202);
        serve = std::make_unique<test::ProductProcess>(test::ProcessOptions{
            {"serve"},
            test::withEnvironment(provider->serveEnvironment(),
            {{"DATABASE_URL", tdb.url()},
             {"LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(servePort)},
             {"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(serveMetricsPort)},
             {"ENV", std::nullopt},
             {"CONFIG_ADDRESS", "127.0.0.1:" + std::to_string(configPort)},
             {"CONFIG_TOKEN", token},
             {"QUORVEL_SERVER", "http://" + quorvel.address()},
             {"QUORVEL_SERVER_ACCESS_TOKEN", "quorvel-token"}}),
            host.workDir.string()});
        // A fatal failure in SetUp also keeps the test body from running, and the process's stderr
        // in the message tells why it didn't come up.
        ASSERT_TRUE(listener->waitForPort(configMetricsPort)) << listener->err();
        ASSERT_TRUE(serve->waitForPort(serveMetricsPort)) << serve->err();
        ASSERT_TRUE(serve->waitForPort(servePort)) << serve->err();
    }

    test::TestDatabase tdb;
    // Declaration order matters from here on: host is built from *db, and db from tdb. Members are
    // destroyed in reverse, so both processes, declared last, go before the database and host they
    // use.
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    unsigned short configPort = test::freePort(), configMetricsPort = test::freePort();
    unsigned short servePort = test::freePort(), serveMetricsPort = test::freePort();
    std::string token = "s3cret-token";
    test::RecordingServer quorvel;
    std::unique_ptr<test::ProductProcess> listener, serve;
};

// Prometheus gives a sample as a pair of timestamp and value, the value being a string: [12.5,
// "3280"] yields 3280.0.
double valueOf(const nlohmann::json& series) { return std::stod(series["value"][1].get<std::string>()); }

TEST_F(PrometheusTest, QueriesReturnThePeersBytesAndThePushes) {
    test::TunnelClient tunnel(host, 2);
    Client phone = test::makeClient(host.server.id, "phone");
    phone.name = "Bob's laptop";
    phone.publicKey = tunnel.keys.publicKey;
    phone.allocatedIp = tunnel.tunnelAddress + "/32";
    // The peer has to be stored before the PUT below, whose push is to bring it to the interface;
    // without it the ping would get no answer.
    ASSERT_TRUE(db->insert(phone).ok());
    // Through the API, so that `serve` pushes and times the push.
    auto accessToken = provider->fetchAccessToken();
    ASSERT_TRUE(accessToken.ok()) << accessToken.error().message;
    // The server is sent back unchanged: the request is made for the push it causes. It is the
    // only one to this route, which the counts of 1 at the end rely on.
    auto pushed = httpRequest(servePort, "PUT", "/api/management/server/" + std::to_string(host.server.id),
                              {{"Authorization", "Bearer " + *accessToken}}, toJson(host.server));
    ASSERT_EQ(pushed.status, 204) << pushed.body << serve->err() << listener->err();
    std::string out;
    // Three pings of 1000 bytes give the lower bound for both directions, 3 * 1000 = 3000, since
    // each echo reply carries the payload back.
    ASSERT_TRUE(tunnel.ping(3, 1000, &out)) << out;

    test::PrometheusServer prometheus;
    Status started = prometheus.start({{"wendal-config", "127.0.0.1:" + std::to_string(configMetricsPort)},
                                       {"wendal-serve", "127.0.0.1:" + std::to_string(serveMetricsPort)}});
    ASSERT_TRUE(started.ok()) << started.error().message;

    // Every scrape of both succeeded: Prometheus accepts the exposition as it is.
    const auto up = prometheus.waitForSeries("up == 1", 2);
    EXPECT_EQ(up.size(), 2u) << up.dump() << prometheus.log();

    const auto received = prometheus.waitForSeries("wireguard_received_bytes_total{public_key=\"" + phone.publicKey +
                                                   "\",job=\"wendal-config\"}");
    ASSERT_EQ(received.size(), 1u) << received.dump() << prometheus.log();
    std::cout << "Prometheus: " << received.dump() << "\n";
    const auto& labels = received[0]["metric"];
    EXPECT_EQ(labels["interface"], host.server.wireguardInterface);
    EXPECT_EQ(labels["allowed_ips"], phone.allocatedIp);
    EXPECT_EQ(labels["friendly_name"], phone.name);
    // A lower bound, not an equality: WireGuard also counts handshakes and its own overhead per
    // packet.
    EXPECT_GE(valueOf(received[0]), 3000);
    // Selected by name alone, so the apostrophe must have survived both the exposition and the
    // query.
    const auto sent = prometheus.waitForSeries("wireguard_sent_bytes_total{friendly_name=\"Bob's laptop\"}");
    ASSERT_EQ(sent.size(), 1u) << sent.dump();
    EXPECT_GE(valueOf(sent[0]), 3000);

    // The _count series holds the number of observations, here the timed pushes, whatever their
    // duration.
    const auto pushes = prometheus.waitForSeries(
        "wendal_config_push_duration_seconds_count{operation=\"write\",job=\"wendal-serve\"}");
    ASSERT_EQ(pushes.size(), 1u) << pushes.dump();
    EXPECT_EQ(valueOf(pushes[0]), 1);
    // The route label is the template with {id}, not the path requested. The sum folds series that
    // differ in other labels into one, so the size check holds however many labels there are.
    const auto requests = prometheus.waitForSeries(
        "sum by (route) (wendal_http_requests_total{job=\"wendal-serve\",route=\"/api/management/server/{id}\"})");
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_EQ(valueOf(requests[0]), 1);
}

}  // namespace
}  // namespace wendal
