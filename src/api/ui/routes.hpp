#pragma once
// The management API under "/api/management/server": the authorization layer,
// contentTypeJson and the server and client handlers.
#include <memory>

#include "base/result.hpp"
#include "database/db_map.hpp"
#include "http/router.hpp"

namespace wendal::apiui {

class TokenVerifier;

// Builds the token verifier from OIDC_DOMAIN, OIDC_SERVER_CLIENT_ID,
// OIDC_SERVER_CLIENT_SECRET and OIDC_INTROSPECTION_CONNECTIONS (this contacts the OpenID
// Connect provider) and mounts the API sub-router with its layers on router, working on
// the process's data store. A failure means the process cannot serve.
[[nodiscard]] Status SetupRoutes(http::Router& router);

// The same with a verifier and data store of the caller's choosing.
void mountApi(http::Router& router, std::shared_ptr<const TokenVerifier> verifier, DbMap& db);

}  // namespace wendal::apiui
