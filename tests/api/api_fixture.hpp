#pragma once
// The server and client routes on a router of their own, over loopback, against a fresh
// database, with a recording stand-in for the config listener and one for Quorvel. The
// authorization layer is not mounted: these tests are about the handlers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "api/ui/handlers.hpp"
#include "http/router.hpp"
#include "http/test_client.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/recording_server.hpp"
#include "support/test_database.hpp"

namespace wendal::test {

inline constexpr const char* kApiPrefix = "/api/management/server";
inline constexpr const char* kConfigToken = "push-token";
inline constexpr const char* kQuorvelToken = "quorvel-token";

// A management API over one data store, as one `serve` process mounts it.
struct ApiInstance {
    explicit ApiInstance(std::unique_ptr<DbMap> store) : db(std::move(store)), router(std::make_shared<http::Router>()) {
        http::Router& api = router->subrouter(kApiPrefix);
        apiui::addServerRoutes(api, *db);
        apiui::addClientRoutes(api, *db);
        port = http::testing::startServer([router = router](const http::Request& r) { return router->dispatch(r); });
    }
    std::unique_ptr<DbMap> db;
    std::shared_ptr<http::Router> router;  // shared with the server thread, which outlives the test
    std::uint16_t port = 0;
};

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CONFIG_ADDRESS", listener.address().c_str(), 1);
        ::setenv("CONFIG_TOKEN", kConfigToken, 1);
        ::setenv("QUORVEL_SERVER", ("http://" + quorvel.address()).c_str(), 1);
        ::setenv("QUORVEL_SERVER_ACCESS_TOKEN", kQuorvelToken, 1);
        quorvel.answerWith(202);
    }

    // A request below the API prefix.
    HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpRequest(api.port, method, std::string(kApiPrefix) + path, {}, body);
    }

    static nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body); }

    std::string pushPath(int64_t serverId) const { return "/api/config/" + std::to_string(serverId); }

    int64_t count(const std::string& table) { return db.selectInt("select count(*) from " + table).value(); }

    TestDatabase tdb;
    ApiInstance api{tdb.prepared()};
    DbMap& db = *api.db;
    RecordingServer listener;
    RecordingServer quorvel;
};

}  // namespace wendal::test
