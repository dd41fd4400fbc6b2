// What the management API adds to the provider's introspection round trip: GET of the
// server list through the authorization layer, against a local HTTPS introspection
// stand-in. A plain program printing a table; see README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/ui/authorization.hpp"
#include "api/ui/handlers.hpp"
#include "api/ui/routes.hpp"
#include "database/setup.hpp"
#include "support/fixtures.hpp"
#include "support/test_client.hpp"
#include "support/test_database.hpp"
#include "web_standin.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace wendal;

// The double representation keeps fractions of a microsecond, which an integer duration_cast would
// cut off.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest-rank percentile with p from 0 to 1. The vector is taken by value, so sorting leaves the
// caller's samples in round order. It must hold at least one value, because size() - 1 wraps round
// on an empty one.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Adding 0.5 before the cast rounds to the nearest index. With 2000 samples, p = 0.99 gives
    // 1979.01 + 0.5, so index 1979, and p = 0.5 gives 999.5 + 0.5, so index 1000.
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

// Plays the provider for both kinds of request: the discovery document on its well-known path, and
// an active token for any other target, whatever token was sent.
http::Response providerAnswer(const http::Request& request) {
    http::Response r{http::StatusCode::ok, 11};
    r.set(http::Field::content_type, "application/json");
    std::string base = "https://" + std::string(request[http::Field::host]);
    if (request.target() == "/.well-known/openid-configuration")
        r.body() = R"({"issuer":")" + base + R"(","token_endpoint":")" + base + R"(/token","introspection_endpoint":")" +
                   base + R"(/introspect"})";
    else
        r.body() = R"({"active":true,"sub":"bench","client_id":"web","scope":"openid","exp":4102444800})";
    return r;
}

int run(int rounds) {
    // Declared before the database handle, so that on return or on an exception the connections
    // close before the cluster stops.
    test::PrivateCluster cluster;
    auto prepared = prepareDatabase(cluster.url());
    if (!prepared) throw std::runtime_error(prepared.error().message);
    DbMap& db = **prepared;
    // Names b0 to b9 and ports 51820 to 51829, so no two servers share either.
    for (int i = 0; i < 10; ++i) {
        WendalServer s = test::makeServer("b" + std::to_string(i), static_cast<uint16_t>(51820 + i));
        if (Status st = db.insert(s); !st) throw std::runtime_error(st.error().message);
    }

    test::ThrowawayCa ca;
    test::WebStandin provider(ca, providerAnswer);
    auto verifier = apiui::TokenVerifier::discover({provider.hostPort(), "bench", "secret",
                                                    apiui::ProviderSettings::kDefaultIntrospectionConnections,
                                                    {.caFile = ca.caFile(), .caDir = {}}});
    if (!verifier) throw std::runtime_error(verifier.error().message);

    // The same routes with and without the authorization layer, to split the handler's
    // own cost (database, JSON, HTTP) from the layer's.
    auto outgoing = std::make_shared<const apiui::Outgoing>(apiui::OutgoingSettings{});
    // Shared ownership, because the server callback below captures its own copy of the pointer and
    // may use the router for as long as it runs.
    auto withLayers = std::make_shared<http::Router>();
    apiui::SetupRoutes(*withLayers, apiui::introspectionBy(*verifier), db, outgoing);
    auto bare = std::make_shared<http::Router>();
    // The same prefix that the timed requests use, so one path reaches the same handler on both
    // routers.
    http::Router& api = bare->subrouter("/api/management/server");
    api.use(apiui::contentTypeJson);
    apiui::addServerRoutes(api, db, outgoing);
    apiui::addClientRoutes(api, db, outgoing);

    http::testing::TestClient layered(http::testing::startServer([withLayers](const http::Request& r) {
        return withLayers->dispatch(r);
    }));
    http::testing::TestClient plain(http::testing::startServer([bare](const http::Request& r) {
        return bare->dispatch(r);
    }));
    // Only the layered requests carry this header; the bare router has no authorization step to
    // read it.
    const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer bench-token"}};

    // One round: the stand-in's own round trip on the verifier's client, the GET without
    // the layer and the GET with it, in turn, so that load from elsewhere falls on all three.
    std::vector<double> introspection, handler, full, added, layer;
    // Each time point ends one measurement and starts the next. The answers are checked only after
    // t3, so the checks cost none of the three figures anything.
    auto once = [&](bool keep) {
        auto t0 = Clock::now();
        auto answer = (*verifier)->introspect("bench-token");
        auto t1 = Clock::now();
        http::Response p = plain.send("GET", "/api/management/server");
        auto t2 = Clock::now();
        http::Response f = layered.send("GET", "/api/management/server", "", auth);
        auto t3 = Clock::now();
        // Equal bodies show that both routes did the same handler work; without that the
        // differences below would mean nothing.
        if (!answer || !answer->active || p.result_int() != 200 || f.result_int() != 200 || f.body() != p.body())
            throw std::runtime_error("unexpected answer in the timed loop");
        if (!keep) return;
        introspection.push_back(micros(t1 - t0));
        handler.push_back(micros(t2 - t1));
        full.push_back(micros(t3 - t2));
        // Subtracted within the round, since percentiles of separate series can't be subtracted
        // from each other. With 900 us for the full GET, 500 for introspection and 250 for the
        // bare GET, added is 400 and layer is 150. A single round can come out negative when its
        // introspection happened to be slow.
        added.push_back(micros(t3 - t2) - micros(t1 - t0));
        layer.push_back(micros(t3 - t2) - micros(t1 - t0) - micros(t2 - t1));
    };
    // Unrecorded warm-up, so that first-use costs stay out of the table: 201 rounds for the
    // default 2000, and still one when rounds is below 10.
    for (int i = 0; i < rounds / 10 + 1; ++i) once(false);
    for (int i = 0; i < rounds; ++i) once(true);

    std::printf("%d rounds, 10 servers in the list (%zu bytes of JSON)\n\n", rounds,
                plain.send("GET", "/api/management/server").body().size());
    std::printf("%-58s %10s %10s\n", "figure (microseconds)", "p50", "p99");
    auto row = [](const char* name, const std::vector<double>& v) {
        std::printf("%-58s %10.1f %10.1f\n", name, percentile(v, 0.5), percentile(v, 0.99));
    };
    row("introspection round trip alone (stand-in, HTTPS, kept)", introspection);
    row("GET server list without the authorization layer", handler);
    row("GET server list with the authorization layer", full);
    row("added: GET with layer minus introspection (per round)", added);
    row("layer's own cost: added minus GET without layer", layer);
    // The target is printed for the reader to compare; the exit status doesn't depend on it.
    std::printf("\ntarget: added p50 and p99 <= 500 us\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 2000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // rfind with position 0 is a prefix test, and 9 is the length of "--rounds=". atoi gives 0
        // for text that is no number, which max lifts to 1, so percentile gets at least one
        // sample.
        if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + 9));
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "api_bench starts its own PostgreSQL through runuser: run it as root\n");
        return 1;
    }
    // Failures in run arrive here as exceptions, after unwinding has already destroyed its servers
    // and cluster.
    try {
        return run(rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "api_bench: %s\n", e.what());
        return 1;
    }
}
