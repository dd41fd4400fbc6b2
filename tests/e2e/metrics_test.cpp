// Metrics for Prometheus as operators turn them on: METRICS_ADDRESS on the real `config`
// and `serve` executables. `config` exports the peers of the real device with the names
// of the widely used WireGuard exporter, with the bytes that went through a real tunnel;
// `serve` counts its pushes and requests.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/json_writer.hpp"
#include "database/db_map.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/metrics_text.hpp"
#include "support/oidc_provider.hpp"
#include "support/process.hpp"
#include "support/recording_server.hpp"
#include "support/test_database.hpp"
#include "support/tunnel_client.hpp"
#include "support/wg_tools.hpp"
#include "support/wireguard_host.hpp"

namespace wendal {
namespace {

using test::HttpAnswer;
using test::httpRequest;

// Starts the real executables as child processes, drives them over HTTP and through a tunnel, then
// compares the metrics they expose with what was just done. Both fixtures wait in SetUp for every
// port they use, so a test body can scrape at once. Their tests scrape before and after acting,
// and because each test has new processes, the expected counts are exact numbers. The start-up
// test instead runs the product to its end and checks the exit code and the error text.
constexpr int kPayload = 1000, kPings = 3;

class ConfigMetricsTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on both ports
    // being open.
    void SetUp() override {
        auto env = host.environment(tdb.url());
        env["CONFIG_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
        env["CONFIG_TOKEN"] = token;
        env["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort);
        listener = std::make_unique<test::ProductProcess>(test::ProcessOptions{{"config"}, env, host.workDir.string()});
        ASSERT_TRUE(listener->waitForPort(port)) << listener->err();
        // The metrics have a listening address of their own, so an open API port does not yet mean
        // that a scrape will be answered.
        ASSERT_TRUE(listener->waitForPort(metricsPort)) << listener->err();
    }

    // The order of the members matters: the host needs the open database, and the database needs
    // its address. Destruction runs backwards, so the listener goes first, while the device's host
    // and the database still exist.
    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    unsigned short port = test::freePort(), metricsPort = test::freePort();
    std::string token = "s3cret-token";
    std::unique_ptr<test::ProductProcess> listener;
};

// The rows go straight into the database, so the device learns of both peers only from the PUT
// request. It has to come after the inserts and before the ping.
TEST_F(ConfigMetricsTest, TrafficThroughARealTunnelShowsInThePeersBytes) {
    const std::string iface = host.server.wireguardInterface;
    const std::string before = test::scrapeMetrics(metricsPort);
    // A missing sample would be an empty optional, which never equals 0, so this also proves that
    // the gauge is exported while there is no device.
    EXPECT_EQ(test::metricValue(before, "wendal_wireguard_device_up", {{"interface", iface}}), 0) << before;
    EXPECT_TRUE(test::metricSamples(before, "wireguard_sent_bytes_total").empty()) << before;
    // The metric is announced by its TYPE line even while it has no samples.
    EXPECT_NE(before.find("# TYPE wireguard_sent_bytes_total counter\n"), std::string::npos) << before;

    // Made before the client's row, because the row takes its public key and address from the
    // tunnel.
    test::TunnelClient tunnel(host, 2);
    Client phone = test::makeClient(host.server.id, "phone");
    phone.name = "Ann's \"phone\"\nsecond line";  // escaped in the label, read back whole
    phone.publicKey = tunnel.keys.publicKey;
    phone.allocatedIp = tunnel.tunnelAddress + "/32";
    ASSERT_TRUE(db->insert(phone).ok());
    Client idle = host.addClient("idle", host.net + "3/32");
    HttpAnswer pushed = httpRequest(port, "PUT", "/api/config/" + std::to_string(host.server.id),
                                    {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(pushed.status, 204) << listener->err();

    std::string out;
    ASSERT_TRUE(tunnel.ping(kPings, kPayload, &out)) << out;
    const std::string after = test::scrapeMetrics(metricsPort);
    // One sample has to carry all four labels. The name is given here unescaped, so a match shows
    // that the quotes and the line break survived the export.
    const std::map<std::string, std::string> labels = {
        {"interface", iface}, {"public_key", phone.publicKey}, {"allowed_ips", phone.allocatedIp},
        {"friendly_name", phone.name}};
    const auto received = test::metricValue(after, "wireguard_received_bytes_total", labels);
    const auto sent = test::metricValue(after, "wireguard_sent_bytes_total", labels);
    const auto handshake = test::metricValue(after, "wireguard_latest_handshake_seconds", labels);
    // Fatal, because the lines below dereference the three optionals.
    ASSERT_TRUE(received && sent && handshake) << after;
    // The pings and their answers carry the payload, besides the handshake.
    EXPECT_GE(*received, kPayload * kPings);
    // 3 pings of 1000 bytes give a floor of 3000 in each direction. There is no upper bound, as
    // headers and the handshake add to it.
    EXPECT_GE(*sent, kPayload * kPings);
    // The value is a point in time in Unix seconds, not an age, hence the comparison with the
    // clock.
    EXPECT_NEAR(*handshake, static_cast<double>(std::time(nullptr)), 60);
    // The device's own count, read the same way `wg` reads it.
    for (const auto& line : test::wgDump(iface)) {
        // Fields 5 and 6 are read below, so a line needs at least seven fields. Exact equality
        // works because the pings have ended before both readings.
        if (line.size() < 7 || line[0] != phone.publicKey) continue;
        EXPECT_EQ(*received, std::stod(line[5]));
        EXPECT_EQ(*sent, std::stod(line[6]));
    }

    // The client that never connected, with its own name.
    EXPECT_EQ(test::metricValue(after, "wireguard_latest_handshake_seconds",
                                {{"public_key", idle.publicKey}, {"friendly_name", idle.name}}),
              0)
        << after;
    // The same gauge that was 0 before the push.
    EXPECT_EQ(test::metricValue(after, "wendal_wireguard_device_up", {{"interface", iface}}), 1);
    // The label holds the route's pattern and not the requested path, so all server ids share one
    // series. This test sent a single PUT.
    EXPECT_EQ(test::metricValue(after, "wendal_http_requests_total",
                                {{"route", "/api/config/{serverId}"}, {"method", "PUT"}, {"status", "204"}}),
              1)
        << after;
    // How many connections are in use depends on the moment of the scrape, so only the sample's
    // presence is checked.
    EXPECT_TRUE(test::metricValue(after, "wendal_database_connections_in_use").has_value()) << after;
    EXPECT_GE(test::metricValue(after, "wendal_database_connections_open").value_or(0), 1) << after;
}

// A setting that cannot be used stops either service at its start, as a bad listen
// address does, before it serves anything.
TEST(MetricsStart, AnAddressThatCannotBeUsedStopsEitherService) {
    test::TestDatabase tdb;
    // Nothing in the test listens here. Both services get it as their own address, which leaves
    // METRICS_ADDRESS as the one setting that can fail.
    const unsigned short taken = test::freePort();
    test::RecordingServer occupant;  // holds a port of its own
    const std::string inUse = occupant.address();
    for (const std::string command : {"config", "serve"}) {
        // An address without a port, one whose port is not a number, and one that is already
        // bound: with two commands, six runs.
        for (const std::string& address : {std::string("9100"), std::string("127.0.0.1:notaport"), inUse}) {
            auto result = test::runProduct({{command},
                                            {{"DATABASE_URL", tdb.url()},
                                             {"CONFIG_ADDRESS", "127.0.0.1:" + std::to_string(taken)},
                                             {"LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(taken)},
                                             {"METRICS_ADDRESS", address}},
                                            ""});
            EXPECT_EQ(result.exitCode, 2) << command << " " << address << "\n" << result.err;
            // The message has to name the setting, since the services have other listen addresses
            // too.
            EXPECT_NE(result.err.find("METRICS_ADDRESS: listen tcp"), std::string::npos)
                << command << " " << address << "\n" << result.err;
        }
    }
}

// `serve` with the real provider and the real listener: each push is timed, a failed one
// counted, and the API's requests counted by their route.
class ServeMetricsTest : public test::OidcProviderSuite {
protected:
    // The config listener is started first and shares its address and token with `serve`, so that
    // the first push of a test can succeed.
    void SetUp() override {
        auto configEnv = host.environment(tdb.url());
        configEnv["CONFIG_ADDRESS"] = "127.0.0.1:" + std::to_string(configPort);
        configEnv["CONFIG_TOKEN"] = token;
        listener = std::make_unique<test::ProductProcess>(
            test::ProcessOptions{{"config"}, configEnv, host.workDir.string()});
        ASSERT_TRUE(listener->waitForPort(configPort)) << listener->err();
        quorvel.answerWith(202);

        serve = std::make_unique<test::ProductProcess>(test::ProcessOptions{
            {"serve"},
            test::withEnvironment(provider->serveEnvironment(),
            {{"DATABASE_URL", tdb.url()},
             {"LISTEN_ADDRESS", "127.0.0.1:" + std::to_string(servePort)},
             {"METRICS_ADDRESS", ":" + std::to_string(metricsPort)},
             {"ENV", std::nullopt},
             {"CONFIG_ADDRESS", "127.0.0.1:" + std::to_string(configPort)},
             {"CONFIG_TOKEN", token},
             {"QUORVEL_SERVER", "http://" + quorvel.address()},
             {"QUORVEL_SERVER_ACCESS_TOKEN", "quorvel-token"}}),
            host.workDir.string()});
        ASSERT_TRUE(serve->waitForPort(servePort)) << serve->err();
        ASSERT_TRUE(serve->waitForPort(metricsPort)) << serve->err();
        // putServer() sends this token, so it has to be there before a test body starts.
        auto fetched = provider->fetchAccessToken();
        ASSERT_TRUE(fetched.ok()) << fetched.error().message;
        accessToken = *fetched;
    }

    // Sends the same server unchanged on every call, so two calls can differ in their outcome only
    // through what has happened to the listener in between.
    HttpAnswer putServer() {
        return httpRequest(servePort, "PUT", "/api/management/server/" + std::to_string(host.server.id),
                           {{"Authorization", "Bearer " + accessToken}}, toJson(host.server));
    }

    test::TestDatabase tdb;
    std::unique_ptr<DbMap> db = tdb.prepared();
    test::WireguardHost host{*db};
    unsigned short configPort = test::freePort(), servePort = test::freePort(), metricsPort = test::freePort();
    std::string token = "s3cret-token", accessToken;
    test::RecordingServer quorvel;
    std::unique_ptr<test::ProductProcess> listener, serve;
};

// Four requests with known outcomes, then one scrape that has to account for each: a push that
// works, a push that fails, a request without a token and a file that does not exist.
TEST_F(ServeMetricsTest, PushesAndRequestsAreCounted) {
    const std::string fresh = test::scrapeMetrics(metricsPort);
    // Both operations show from the start, so that rate() works before the first push.
    for (const std::string operation : {"write", "delete"}) {
        EXPECT_EQ(test::metricValue(fresh, "wendal_config_push_duration_seconds_count", {{"operation", operation}}), 0)
            << fresh;
        EXPECT_EQ(test::metricValue(fresh, "wendal_config_push_failures_total", {{"operation", operation}}), 0);
    }
    // Every replica tells how long ago the last round of the traffic sampler ended.
    EXPECT_GE(test::metricValue(fresh, "wendal_traffic_sampler_lag_seconds").value_or(-1), 0) << fresh;

    ASSERT_EQ(putServer().status, 204) << serve->err() << listener->err();
    listener.reset();  // the listener is gone: the next push fails
    // The failed push reaches the caller as a 500, and it must count both as a push and as a
    // failure.
    EXPECT_EQ(putServer().status, 500);
    EXPECT_EQ(httpRequest(servePort, "GET", "/api/management/server/1/client/2").status, 401);
    EXPECT_EQ(httpRequest(servePort, "GET", "/static/nothing-here.js").status, 404);

    const std::string text = test::scrapeMetrics(metricsPort);
    // The failed push is timed as well: 2 durations, of which 1 failure.
    EXPECT_EQ(test::metricValue(text, "wendal_config_push_duration_seconds_count", {{"operation", "write"}}), 2)
        << text;
    // The +Inf bucket of a histogram takes in every observation, so it has to agree with the count
    // above.
    EXPECT_EQ(test::metricValue(text, "wendal_config_push_duration_seconds_bucket",
                                {{"operation", "write"}, {"le", "+Inf"}}),
              2);
    EXPECT_GT(test::metricValue(text, "wendal_config_push_duration_seconds_sum", {{"operation", "write"}}).value_or(0),
              0);
    EXPECT_EQ(test::metricValue(text, "wendal_config_push_failures_total", {{"operation", "write"}}), 1);
    EXPECT_EQ(test::metricValue(text, "wendal_config_push_failures_total", {{"operation", "delete"}}), 0);
    // Reads the one scrape taken above, so all the checks see the same moment.
    const auto requests = [&](const std::string& route, const std::string& method, const std::string& status) {
        return test::metricValue(text, "wendal_http_requests_total",
                                 {{"route", route}, {"method", method}, {"status", status}});
    };
    // The same route and method with another status is a series of its own, so the two PUT
    // requests show as 1 and 1, not as 2.
    EXPECT_EQ(requests("/api/management/server/{id}", "PUT", "204"), 1) << text;
    EXPECT_EQ(requests("/api/management/server/{id}", "PUT", "500"), 1);
    // Requests turned away for want of a token are counted too, under the pattern of the route
    // they asked for.
    EXPECT_EQ(requests("/api/management/server/{serverId}/client/{id}", "GET", "401"), 1);
    // The missing file's name does not become a label, so requests for made-up names cannot add
    // series without end.
    EXPECT_EQ(requests("/static/*", "GET", "404"), 1);
    // The traffic sampler keeps one connection for its lock; no request holds another.
    EXPECT_LE(test::metricValue(text, "wendal_database_connections_in_use").value_or(99), 1) << text;
    EXPECT_GE(test::metricValue(text, "wendal_database_connections_open").value_or(0), 1);
}

}  // namespace
}  // namespace wendal
