// Routes 1-4 of the management API: the WireGuard server interfaces. Each change is
// stored first, then pushed to the config listener; a failure after the store keeps it.
#include "api/ui/handlers.hpp"

#include <string>

#include "api/ui/error_response.hpp"
#include "api/ui/handler_support.hpp"
#include "api/ui/path_id.hpp"
#include "base/json_writer.hpp"
#include "database/statements.hpp"

namespace wendal::apiui {
namespace {

using http::StatusCode;

constexpr std::string_view kFetchFailed = "Error while fetching wendal servers";
constexpr std::string_view kUpdateFailed = "Error while updating wendal servers";
constexpr std::string_view kDeleteFailed = "Error while deleting wendal server";
constexpr std::string_view kHasClients =
    "You cannot delete a wendal server that has clients connected to it. Please remove all clients first.";
constexpr std::string_view kDeleteConfigFailed = "Failed to delete wireguard config";

constexpr StatusCode k500 = StatusCode::internal_server_error;

http::Response getWendalServers(DbMap& db) {
    auto servers = db.select<WendalServer>(sql::kServers);
    if (!servers) return errorResponse(k500, kFetchFailed, &servers.error());
    return answer(StatusCode::ok, toJson(*servers));
}

http::Response createWendalServer(DbMap& db, const Outgoing& outgoing, const http::Request& request) {
    WendalServer server;
    if (auto st = readJson(request.body(), server); !st) return errorResponse(k500, kUpdateFailed, &st.error());
    if (auto st = db.insert(server); !st) return errorResponse(k500, kUpdateFailed, &st.error());

    // The push goes with the row as the database holds it.
    auto [stored, read] = db.selectOne<WendalServer>(sql::kServerByInterface, {server.wireguardInterface});
    if (!read) return errorResponse(k500, kUpdateFailed, &read.error());
    if (auto st = outgoing.writeConfig(stored); !st) return errorResponse(k500, kWriteConfigFailed, &st.error());
    return answer(StatusCode::created, toJson(server));
}

http::Response updateWendalServer(DbMap& db, const Outgoing& outgoing, const http::Request& request,
                                  const http::PathParams& params) {
    auto id = parseId(params.get("id"));
    if (!id) return errorResponse(k500, kUpdateFailed, &id.error());
    WendalServer server;
    if (auto st = readReplacement(request.body(), server); !st) return errorResponse(k500, kUpdateFailed, &st.error());
    server.id = *id;

    if (auto changed = db.update(server); !changed) return errorResponse(k500, kUpdateFailed, &changed.error());
    auto stored = db.get<WendalServer>(*id);
    if (!stored) return errorResponse(k500, kUpdateFailed, &stored.error());
    // No row had that id, so nothing changed and there is nothing to push.
    if (!stored->has_value()) return errorResponse(StatusCode::not_found, kUpdateFailed);

    if (auto st = outgoing.writeConfig(**stored); !st) return errorResponse(k500, kWriteConfigFailed, &st.error());
    if (auto st = outgoing.notifyServerChange(**stored); !st)
        return errorResponse(k500, kNotifyFailed, &st.error());
    return answer(StatusCode::no_content);
}

http::Response deleteWendalServer(DbMap& db, const Outgoing& outgoing, const http::PathParams& params) {
    // Handed over as text: the database converts it, or refuses a segment that is no number.
    const std::string id(params.get("id"));
    auto server = db.get<WendalServer>(id);
    if (!server) return errorResponse(k500, kDeleteFailed, &server.error());
    if (!server->has_value()) return errorResponse(StatusCode::not_found, kDeleteFailed);

    auto clients = db.selectInt(sql::kCountClientsOfServer, {id});
    if (!clients) return errorResponse(StatusCode::conflict, kHasClients, &clients.error());
    if (*clients > 0) return errorResponse(StatusCode::conflict, kHasClients);

    // The listener looks the server up to learn its interface, so the row goes last.
    if (auto st = outgoing.deleteConfig(**server); !st) return errorResponse(k500, kDeleteConfigFailed, &st.error());
    // A client may have been created since the count: the row goes only while the server
    // still has none, so that the cascade does not take a client stored meanwhile with it.
    auto deleted = db.deleteServerWithoutClients(id);
    if (!deleted) return errorResponse(k500, kDeleteFailed, &deleted.error());
    if (*deleted != 0) return answer(StatusCode::no_content);

    // The server stays, but its interface was just taken down: it is brought back with
    // whatever clients the database now holds.
    auto kept = db.get<WendalServer>(id);
    if (!kept) return errorResponse(k500, kWriteConfigFailed, &kept.error());
    // Deleted by someone else meanwhile: what was asked for has happened.
    if (!kept->has_value()) return answer(StatusCode::no_content);
    if (auto st = outgoing.writeConfig(**kept); !st) return errorResponse(k500, kWriteConfigFailed, &st.error());
    return errorResponse(StatusCode::conflict, kHasClients);
}

}  // namespace

void addServerRoutes(http::Router& api, DbMap& db, std::shared_ptr<const Outgoing> outgoing) {
    api.handle("GET", "", [&db](const http::Request&, const http::PathParams&) { return getWendalServers(db); });
    api.handle("POST", "", [&db, outgoing](const http::Request& request, const http::PathParams&) {
        return createWendalServer(db, *outgoing, request);
    });
    api.handle("PUT", "/{id}", [&db, outgoing](const http::Request& request, const http::PathParams& params) {
        return updateWendalServer(db, *outgoing, request, params);
    });
    api.handle("DELETE", "/{id}", [&db, outgoing](const http::Request&, const http::PathParams& params) {
        return deleteWendalServer(db, *outgoing, params);
    });
}

}  // namespace wendal::apiui
