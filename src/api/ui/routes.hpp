#pragma once
// The management API under "/api/management/server": the authorization layer,
// contentTypeJson and the server and client handlers.
#include "base/result.hpp"
#include "http/router.hpp"

namespace wendal::apiui {

// Builds the token verifier (this contacts the OpenID Connect provider) and mounts the
// API sub-router with its layers on router. A failure means the process cannot serve.
[[nodiscard]] Status SetupRoutes(http::Router& router);

}  // namespace wendal::apiui
