#pragma once
// The server and client routes of the management API on a router of their own, served
// over loopback, as one `serve` process mounts them but without the authorization layer
// (contentTypeJson stays).
#include <cstdint>
#include <memory>

#include "api/ui/authorization.hpp"
#include "api/ui/handlers.hpp"
#include "http/router.hpp"
#include "support/test_client.hpp"

namespace wendal::test {

inline constexpr const char* kApiPrefix = "/api/management/server";

struct ApiInstance {
    explicit ApiInstance(std::unique_ptr<DbMap> store, apiui::OutgoingLimits limits = {})
        : db(std::move(store)), router(std::make_shared<http::Router>()) {
        http::Router& api = router->subrouter(kApiPrefix);
        api.use(apiui::contentTypeJson);
        apiui::addServerRoutes(api, *db, limits);
        apiui::addClientRoutes(api, *db, limits);
        port = http::testing::startServer([router = router](const http::Request& r) { return router->dispatch(r); });
    }
    std::unique_ptr<DbMap> db;
    std::shared_ptr<http::Router> router;  // shared with the server thread, which outlives the test
    std::uint16_t port = 0;
};

}  // namespace wendal::test
