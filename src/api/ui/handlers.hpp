#pragma once
// The server and client handlers of the management API. They are registered on the API
// sub-router, behind the authorization layer and contentTypeJson.
#include <chrono>

#include "api/ui/config_push.hpp"
#include "database/db_map.hpp"
#include "http/router.hpp"
#include "quorvel/quorvel.hpp"

namespace wendal::apiui {

// Time limits of the calls out that a change waits for.
struct OutgoingLimits {
    std::chrono::milliseconds push = kPushTimeout;
    std::chrono::milliseconds notify = quorvel::kNotifyTimeout;
};

// Routes 1-4: list, create, update and delete servers.
void addServerRoutes(http::Router& api, DbMap& db, OutgoingLimits limits = {});
// Routes 5-10: list, create, read, update, configuration text and delete of clients.
void addClientRoutes(http::Router& api, DbMap& db, OutgoingLimits limits = {});

}  // namespace wendal::apiui
