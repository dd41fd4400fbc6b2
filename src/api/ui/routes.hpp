#pragma once
// The management API under "/api/management/server": the authorization layer,
// contentTypeJson and the server and client handlers.
#include <memory>

#include "api/ui/authorization.hpp"
#include "api/ui/outgoing.hpp"
#include "api/ui/status_join.hpp"
#include "database/db_map.hpp"
#include "http/router.hpp"

namespace wendal::apiui {

// Mounts the API sub-router with its layers on router: every request's bearer token is
// put to introspect, and the changes work on db and are passed on through outgoing.
void SetupRoutes(http::Router& router, Introspection introspect, DbMap& db, std::shared_ptr<const Outgoing> outgoing,
                 StatusSettings status = {});

}  // namespace wendal::apiui
