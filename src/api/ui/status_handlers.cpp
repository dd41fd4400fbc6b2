// The status of a server's clients: the database's view joined with the device's, as the
// host agent reports it.
#include "api/ui/handlers.hpp"

#include <chrono>
#include <string>

#include "api/ui/error_response.hpp"
#include "api/ui/handler_support.hpp"
#include "database/statements.hpp"

namespace wendal::apiui {
namespace {

using http::StatusCode;

constexpr std::string_view kFetchFailed = "Error while fetching server status";
constexpr std::string_view kAgentFailed = "Failed to read the interface's status from the config listener";

http::Response getServerStatus(DbMap& db, const Outgoing& outgoing, const StatusSettings& settings,
                               const http::PathParams& params) {
    // Handed over as text: the database converts it, or refuses a segment that is no number.
    const std::string id(params.get("serverId"));
    auto server = db.get<WendalServer>(id);
    if (!server) return errorResponse(StatusCode::internal_server_error, kFetchFailed, &server.error());
    if (!server->has_value()) return errorResponse(StatusCode::not_found, kFetchFailed);
    auto clients = db.select<Client>(sql::kClientsOfServerByName, {id});
    if (!clients) return errorResponse(StatusCode::internal_server_error, kFetchFailed, &clients.error());

    // An agent that cannot tell is not an empty device: the clients would all look offline
    // and missing.
    auto agent = outgoing.readStatus(**server);
    if (!agent) return errorResponse(StatusCode::bad_gateway, kAgentFailed, &agent.error());
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return answer(StatusCode::ok, serverStatusJson(**server, *agent, *clients, now, settings));
}

}  // namespace

void addStatusRoutes(http::Router& api, DbMap& db, std::shared_ptr<const Outgoing> outgoing, StatusSettings settings) {
    api.handle("GET", "/{serverId}/status",
               [&db, outgoing, settings](const http::Request&, const http::PathParams& params) {
                   return getServerStatus(db, *outgoing, settings, params);
               });
}

}  // namespace wendal::apiui
