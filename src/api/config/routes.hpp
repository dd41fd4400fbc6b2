#pragma once
// The config listener's protocol: PUT and DELETE "/api/config/{serverId}", and GET
// "/api/status/{serverId}" for what the server's interface reports, each with the shared
// bearer token. The request names a server; everything else comes from the database.
#include <string_view>

#include "api/config/settings.hpp"
#include "database/db_map.hpp"
#include "http/router.hpp"

namespace wendal::apiconfig {

// The token and the host settings are taken as they are now.
void SetupRouter(http::Router& router, DbMap& db, const ListenerSettings& settings);

// "Bearer " + token, compared in constant time; an empty token authorises nothing.
bool authorized(std::string_view header, std::string_view token);

}  // namespace wendal::apiconfig
