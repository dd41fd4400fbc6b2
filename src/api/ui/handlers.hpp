#pragma once
// The server and client handlers of the management API. They are registered on the API
// sub-router, behind the authorization layer and contentTypeJson.
#include <memory>

#include "api/ui/outgoing.hpp"
#include "api/ui/status_join.hpp"
#include "database/db_map.hpp"
#include "http/router.hpp"

namespace wendal::apiui {

// Routes 1-4: list, create, update and delete servers.
void addServerRoutes(http::Router& api, DbMap& db, std::shared_ptr<const Outgoing> outgoing);
// Routes 5-10: list, create, read, update, configuration text and delete of clients.
void addClientRoutes(http::Router& api, DbMap& db, std::shared_ptr<const Outgoing> outgoing);
// GET "/{serverId}/status": the server's clients joined with what its device reports.
void addStatusRoutes(http::Router& api, DbMap& db, std::shared_ptr<const Outgoing> outgoing, StatusSettings settings);
// GET "/{serverId}/client/{clientId}/traffic?from=&to=": the client's traffic history.
void addTrafficRoutes(http::Router& api, DbMap& db);

}  // namespace wendal::apiui
