/*
 * Tests the registry by itself, then under several threads, then behind its HTTP endpoint. The
 * first test compares the complete scrape before and after counting, while the others look for
 * single lines, whose order does not matter to them. The endpoint is started on port 0, which lets
 * the system choose a free port, and is asked through a real client. In the routing test one
 * server handles the counted requests and another serves the same registry, so what the first has
 * counted is read through the second.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "metrics/endpoint.hpp"
#include "support/test_client.hpp"

namespace wendal::metrics {
namespace {

TEST(RegistryTest, FamiliesInRegistrationOrderWithTheirSeries) {
    Registry registry;
    CounterFamily& plain = registry.counter("plain_total", "No labels.");
    CounterFamily& requests = registry.counter("requests_total", "By route.", {"route", "status"});
    // The gauge reads this variable by reference at every scrape, so assigning to it later is
    // enough. While it is empty, the family shows its HELP and TYPE lines and no sample.
    std::optional<double> lag;
    registry.gauge("lag_seconds", "Lag.", [&lag] { return lag; });
    HistogramFamily& push = registry.histogram("push_seconds", "Pushes.", {"operation"}, {0.5, 1});
    // A collector writes the HELP and TYPE lines itself, unlike a gauge, whose lines the registry
    // writes.
    registry.collector([](TextWriter& out) {
        out.family("peers", "Peers.", Type::gauge);
        out.sample("peers", {{"interface", "wg0"}}, uint64_t{2});
    });

    // Unlabelled series show at once; labelled ones once counted or touched.
    EXPECT_EQ(registry.scrape(),
              "# HELP plain_total No labels.\n# TYPE plain_total counter\nplain_total 0\n"
              "# HELP requests_total By route.\n# TYPE requests_total counter\n"
              "# HELP lag_seconds Lag.\n# TYPE lag_seconds gauge\n"
              "# HELP push_seconds Pushes.\n# TYPE push_seconds histogram\n"
              "# HELP peers Peers.\n# TYPE peers gauge\npeers{interface=\"wg0\"} 2\n");

    // The empty list names the unlabelled series, which has stood at 0 since registration.
    plain.add({}, 3);
    // The same values twice count into one series, which ends at 2, while the amount of 0 below
    // creates the unmatched series without counting.
    requests.add({"/a/{id}", "200"});
    requests.add({"/a/{id}", "200"});
    requests.add({"unmatched", "404"}, 0);
    lag = 1.5;
    // On a bound counts in that bound's bucket; above the last, only in +Inf.
    for (double seconds : {0.5, 0.7, 3.0}) push.observe({"write"}, seconds);
    // Created after the write series but listed before it, as series are sorted by their label
    // values.
    push.touch({"delete"});
    // The observations 0.5, 0.7 and 3.0 fall into one cell each, so the write buckets read 1, 2
    // and 3, and the sum is 4.2.
    EXPECT_EQ(registry.scrape(),
              "# HELP plain_total No labels.\n# TYPE plain_total counter\nplain_total 3\n"
              "# HELP requests_total By route.\n# TYPE requests_total counter\n"
              "requests_total{route=\"/a/{id}\",status=\"200\"} 2\n"
              "requests_total{route=\"unmatched\",status=\"404\"} 0\n"
              "# HELP lag_seconds Lag.\n# TYPE lag_seconds gauge\nlag_seconds 1.5\n"
              "# HELP push_seconds Pushes.\n# TYPE push_seconds histogram\n"
              "push_seconds_bucket{operation=\"delete\",le=\"0.5\"} 0\n"
              "push_seconds_bucket{operation=\"delete\",le=\"1\"} 0\n"
              "push_seconds_bucket{operation=\"delete\",le=\"+Inf\"} 0\n"
              "push_seconds_sum{operation=\"delete\"} 0\n"
              "push_seconds_count{operation=\"delete\"} 0\n"
              "push_seconds_bucket{operation=\"write\",le=\"0.5\"} 1\n"
              "push_seconds_bucket{operation=\"write\",le=\"1\"} 2\n"
              "push_seconds_bucket{operation=\"write\",le=\"+Inf\"} 3\n"
              "push_seconds_sum{operation=\"write\"} 4.2\n"
              "push_seconds_count{operation=\"write\"} 3\n"
              "# HELP peers Peers.\n# TYPE peers gauge\npeers{interface=\"wg0\"} 2\n");
}

// Four threads make 10000 rounds each. Two of them share each label value, which gives 20000 for
// even and for odd, and all four share the histogram, which gives 40000. A lost update would make
// a total fall short.
TEST(RegistryTest, CountsFromManyThreadsWhileScraped) {
    Registry registry;
    CounterFamily& counter = registry.counter("c_total", "c", {"t"});
    HistogramFamily& histogram = registry.histogram("h", "h", {}, {1});
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads already run. The rest
    // is captured by reference, which holds because the threads are joined before the test ends.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) {
                counter.add({t % 2 ? "odd" : "even"});
                histogram.observe({}, 0.5);
            }
        });
    // The texts are thrown away, as their counts depend on timing; what matters is that scraping
    // and counting overlap.
    for (int i = 0; i < 50; ++i) (void)registry.scrape();
    // Only after the joins are the totals final and can be compared exactly.
    for (std::thread& thread : threads) thread.join();
    const std::string text = registry.scrape();
    EXPECT_NE(text.find("c_total{t=\"even\"} 20000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("c_total{t=\"odd\"} 20000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("h_count 40000\n"), std::string::npos) << text;
}

// The listener of its own, over real HTTP: /metrics in the text format, nothing else,
// and the requests of another router counted by route pattern, never by path.
TEST(MetricsEndpointTest, ServesTheExpositionAndCountsRequestsByRoute) {
    auto registry = std::make_shared<Registry>();
    auto service = std::make_shared<http::Router>();
    // The two routes answer with different statuses, 204 and 200, so that the status label is seen
    // to follow the response.
    service->handle("GET", "/api/config/{serverId}", [](const http::Request& r, const http::PathParams&) {
        return http::Response{http::StatusCode::no_content, r.version()};
    });
    service->handlePrefix("/static/", [](const http::Request& r, const http::PathParams&) {
        return http::Response{http::StatusCode::ok, r.version()};
    });
    // The counts go into the registry that the endpoint below serves.
    countRequests(*service, *registry);
    // The handler holds its own shared pointer to the router, which therefore lives as long as the
    // handler does.
    const uint16_t servicePort =
        http::testing::startServer([service](const http::Request& request) { return service->dispatch(request); });

    Result<uint16_t> port = startEndpoint("127.0.0.1:0", registry);
    // Stops the test here, since the port is read from the result further down.
    ASSERT_TRUE(port.ok()) << port.error().message;

    http::testing::TestClient client(servicePort);
    // Two requests for each route give the counts of 2 below. The other four reach no handler:
    // /nowhere ends in 404, the doubled slash in 301, and PUT and BREW in 405. They share the
    // route label unmatched, and BREW the method label other, so the number of series does not
    // grow with what clients ask for.
    for (const char* target : {"/api/config/1", "/api/config/2", "/static/a.js", "/static/b/c.css", "/nowhere",
                               "/api//config/1"})
        (void)client.send("GET", target);
    (void)client.send("PUT", "/api/config/1");
    (void)client.send("BREW", "/api/config/1");

    http::testing::TestClient scraper(*port);
    http::Response scrape = scraper.send("GET", "/metrics");
    EXPECT_EQ(scrape.result_int(), 200);
    EXPECT_EQ(http::testing::header(scrape, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& text = scrape.body();
    // The line feed at the end belongs to the match: without it, a count of 20 would pass for 2.
    for (const char* line : {
             "wendal_http_requests_total{route=\"/api/config/{serverId}\",method=\"GET\",status=\"204\"} 2\n",
             "wendal_http_requests_total{route=\"/static/*\",method=\"GET\",status=\"200\"} 2\n",
             "wendal_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1\n",
             "wendal_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"301\"} 1\n",
             "wendal_http_requests_total{route=\"unmatched\",method=\"PUT\",status=\"405\"} 1\n",
             "wendal_http_requests_total{route=\"unmatched\",method=\"other\",status=\"405\"} 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The pattern has {serverId} in this place, so finding the path itself would mean a series for
    // each server id.
    EXPECT_EQ(text.find("/api/config/1"), std::string::npos) << text;

    EXPECT_EQ(scraper.send("GET", "/").result_int(), 404);
    EXPECT_EQ(scraper.send("POST", "/metrics").result_int(), 405);
}

TEST(MetricsEndpointTest, AnAddressThatCannotBeUsedFailsAtOnce) {
    auto registry = std::make_shared<Registry>();
    // In turn: no colon, a host without a port, a port above 65535, a port that is no number, and
    // a bracket that is never closed.
    for (const char* address : {"9100", "localhost", "127.0.0.1:99999", "127.0.0.1:x", "[::1:9100"}) {
        Result<uint16_t> port = startEndpoint(address, registry);
        EXPECT_FALSE(port.ok()) << address;
    }
    // The first endpoint gets a free port from the system, and the second asks for that very port,
    // so the clash does not depend on what else runs on the machine.
    Result<uint16_t> taken = startEndpoint("127.0.0.1:0", registry);
    ASSERT_TRUE(taken.ok());
    Result<uint16_t> again = startEndpoint("127.0.0.1:" + std::to_string(*taken), registry);
    ASSERT_FALSE(again.ok());
    // Only part of the message is compared, enough to see that the cause reaches the caller.
    EXPECT_NE(again.error().message.find("address already in use"), std::string::npos) << again.error().message;
}

}  // namespace
}  // namespace wendal::metrics
