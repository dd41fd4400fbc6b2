#pragma once
// The management API as one `serve` process mounts it (SetupRoutes), served over loopback,
// with an introspection that accepts kTestToken alone in place of the provider's.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/ui/routes.hpp"
#include "http/router.hpp"
#include "support/http_client.hpp"
#include "support/test_client.hpp"

namespace wendal::test {

inline constexpr const char* kApiPrefix = "/api/management/server";
inline constexpr const char* kTestToken = "test-token";

// Active for kTestToken, inactive for any other token, as the provider would answer.
inline Result<apiui::IntrospectionResult> introspectTestToken(std::string_view token, int) {
    apiui::IntrospectionResult result;
    result.active = token == kTestToken;
    if (result.active) result.clientId = "test";
    return result;
}

struct ApiInstance {
    explicit ApiInstance(std::unique_ptr<DbMap> store, apiui::OutgoingSettings outgoing = {},
                         apiui::OutgoingLimits limits = {})
        : db(std::move(store)), router(std::make_shared<http::Router>()) {
        apiui::SetupRoutes(*router, introspectTestToken, *db,
                           std::make_shared<const apiui::Outgoing>(std::move(outgoing), limits));
        port = http::testing::startServer([router = router](const http::Request& r) { return router->dispatch(r); });
    }

    // The header that lets a request through the authorization layer.
    static std::pair<std::string, std::string> authorization() { return {"Authorization", std::string("Bearer ") + kTestToken}; }

    // A request below the API prefix, let through.
    HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const {
        return httpRequest(port, method, std::string(kApiPrefix) + path, {authorization()}, body);
    }

    std::unique_ptr<DbMap> db;
    std::shared_ptr<http::Router> router;  // shared with the server thread, which outlives the test
    std::uint16_t port = 0;
};

}  // namespace wendal::test
