// Routes 5-10 of the management API: the peers of a server. Every change is stored
// first and then the server's configuration is pushed; a failure after the store keeps it.
#include "api/ui/handlers.hpp"

#include <initializer_list>
#include <string>

#include "api/ui/client_config_text.hpp"
#include "api/ui/error_response.hpp"
#include "api/ui/handler_support.hpp"
#include "api/ui/path_id.hpp"
#include "api/ui/row_json.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "database/statements.hpp"

namespace wendal::apiui {
namespace {

using http::StatusCode;

constexpr std::string_view kListFailed = "Error while fetching clients";
constexpr std::string_view kFetchFailed = "Error while fetching client";
constexpr std::string_view kCreateFailed = "Error while creating client";
constexpr std::string_view kUpdateFailed = "Error while updating client";
constexpr std::string_view kDeleteFailed = "Error while deleting client";
constexpr std::string_view kConfigFailed = "Error while fetching client config";

constexpr StatusCode k500 = StatusCode::internal_server_error;

// Path variables the database gets unparsed travel as text; the database converts them
// or refuses a segment that is no number.
std::string textParam(const http::PathParams& params, std::string_view name) { return std::string(params.get(name)); }

// An enabled peer is written to its server's file with its address as "AllowedIPs". An
// empty one is taken by a running device, but wg-quick refuses the file at the next start
// and the whole interface stays down.
Status checkUsable(const Client& client) {
    if (client.enabled && client.allocatedIp.find_first_not_of(" \t") == std::string::npos)
        return Error("an enabled client needs an allocated IP");
    return {};
}

http::Response getClients(DbMap& db, const http::PathParams& params) {
    auto body = selectJson<Client>(db, sql::kClientsOfServerByName, {textParam(params, "serverId")});
    if (!body) return errorResponse(k500, kListFailed, &body.error());
    return answer(StatusCode::ok, std::move(body).value());
}

http::Response getClient(DbMap& db, const http::PathParams& params) {
    auto client = db.get<Client>(textParam(params, "id"));
    if (!client) return errorResponse(k500, kFetchFailed, &client.error());
    if (!client->has_value()) return answer(StatusCode::ok, "null\n");
    return answer(StatusCode::ok, toJson(**client));
}

http::Response createClient(DbMap& db, const Outgoing& outgoing, const http::Request& request,
                            const http::PathParams& params) {
    Client client;
    if (auto st = readJson(request.body(), client); !st) return errorResponse(k500, kCreateFailed, &st.error());
    if (auto st = checkUsable(client); !st) return errorResponse(k500, kCreateFailed, &st.error());
    auto serverId = parseId(params.get("serverId"));
    if (!serverId) return errorResponse(k500, kCreateFailed, &serverId.error());
    client.wendalServerId = *serverId;
    if (auto st = db.insert(client); !st) return errorResponse(k500, kCreateFailed, &st.error());

    auto server = db.get<WendalServer>(client.wendalServerId);
    if (!server) return errorResponse(k500, kCreateFailed, &server.error());
    // The foreign key lets this happen only when the server was deleted meanwhile.
    if (!server->has_value()) return errorResponse(StatusCode::not_found, kCreateFailed);
    if (auto st = outgoing.writeConfig(**server); !st) return errorResponse(k500, kWriteConfigFailed, &st.error());
    return answer(StatusCode::created, toJson(client));
}

http::Response updateClient(DbMap& db, const Outgoing& outgoing, const http::Request& request,
                            const http::PathParams& params) {
    Client client;
    if (auto st = readReplacement(request.body(), client); !st) return errorResponse(k500, kUpdateFailed, &st.error());
    if (auto st = checkUsable(client); !st) return errorResponse(k500, kUpdateFailed, &st.error());
    auto serverId = parseId(params.get("serverId"));
    if (!serverId) return errorResponse(k500, kUpdateFailed, &serverId.error());
    client.wendalServerId = *serverId;

    // A client that moves to another server must also leave its former server's
    // interface, or its key would keep working there.
    auto before = db.get<Client>(client.id);
    if (!before) return errorResponse(k500, kUpdateFailed, &before.error());

    // The body's id names the client; the path's id is not looked at.
    auto changed = db.update(client);
    if (!changed) return errorResponse(k500, kUpdateFailed);
    // Nothing was stored, so there is nothing to push or announce.
    if (*changed == 0) return errorResponse(StatusCode::not_found, kUpdateFailed);

    auto server = db.get<WendalServer>(client.wendalServerId);
    if (!server) return errorResponse(k500, kUpdateFailed, &server.error());
    if (!server->has_value()) return errorResponse(StatusCode::not_found, kUpdateFailed);
    if (auto st = outgoing.writeConfig(**server); !st) return errorResponse(k500, kWriteConfigFailed, &st.error());
    if (before->has_value() && (*before)->wendalServerId != client.wendalServerId) {
        auto former = db.get<WendalServer>((*before)->wendalServerId);
        if (!former) return errorResponse(k500, kWriteConfigFailed, &former.error());
        if (former->has_value()) {
            if (auto st = outgoing.writeConfig(**former); !st)
                return errorResponse(k500, kWriteConfigFailed, &st.error());
        }
    }
    if (auto st = outgoing.notifyClientChange(client); !st)
        return errorResponse(k500, kNotifyFailed, &st.error());
    return answer(StatusCode::no_content);
}

http::Response deleteClient(DbMap& db, const Outgoing& outgoing, const http::PathParams& params) {
    // The path's server is checked before anything is deleted: a missing one leaves the
    // client alone.
    auto server = db.get<WendalServer>(textParam(params, "serverId"));
    if (!server) return errorResponse(k500, kDeleteFailed, &server.error());
    if (!server->has_value()) return errorResponse(StatusCode::not_found, kDeleteFailed);

    // The peer must leave the interface it is configured on, which is its own server's, not
    // necessarily the path's. The deleting statement gives that server's id (0 when nothing
    // was deleted), so a client moved meanwhile cannot send the push to its former server.
    // A client id that names no client deletes nothing; the path's server is pushed all the same.
    auto ownId = db.selectInt(sql::kDeleteClient, {textParam(params, "id")});
    if (!ownId) return errorResponse(k500, kDeleteFailed, &ownId.error());
    if (*ownId != 0 && *ownId != (*server)->id) {
        auto own = db.get<WendalServer>(*ownId);
        if (!own) return errorResponse(k500, kWriteConfigFailed, &own.error());
        if (own->has_value()) {
            if (auto st = outgoing.writeConfig(**own); !st)
                return errorResponse(k500, kWriteConfigFailed, &st.error());
        }
    }
    if (auto st = outgoing.writeConfig(**server); !st) return errorResponse(k500, kWriteConfigFailed, &st.error());
    return answer(StatusCode::no_content);
}

// The configuration file for the client's own device. A line break inside a value would
// let stored text add lines (PostUp commands among them) to a file that wg-quick runs.
Result<std::string> clientConfigText(const Client& client, const WendalServer& server) {
    for (std::string_view value : {std::string_view(client.allocatedIp), std::string_view(client.privateKey),
                                   std::string_view(server.publicKey), std::string_view(client.presharedKey),
                                   std::string_view(client.allowedIp), std::string_view(server.endpoint)}) {
        if (hasLineBreak(value)) return Error("a value of the client configuration contains a line break");
    }
    return renderClientConfig(client, server);
}

http::Response getClientConfig(DbMap& db, const http::PathParams& params) {
    auto client = db.get<Client>(textParam(params, "id"));
    if (!client) return errorResponse(k500, kConfigFailed, &client.error());
    if (!client->has_value()) return errorResponse(StatusCode::not_found, kConfigFailed);
    auto server = db.get<WendalServer>((*client)->wendalServerId);
    if (!server) return errorResponse(k500, kConfigFailed, &server.error());
    if (!server->has_value()) return errorResponse(StatusCode::not_found, kConfigFailed);

    auto text = clientConfigText(**client, **server);
    if (!text) return errorResponse(k500, kConfigFailed, &text.error());
    return answer(StatusCode::ok, std::move(text).value());
}

}  // namespace

void addClientRoutes(http::Router& api, DbMap& db, std::shared_ptr<const Outgoing> outgoing) {
    api.handle("GET", "/{serverId}/client", [&db](const http::Request&, const http::PathParams& params) {
        return getClients(db, params);
    });
    api.handle("POST", "/{serverId}/client",
               [&db, outgoing](const http::Request& request, const http::PathParams& params) {
                   return createClient(db, *outgoing, request, params);
               });
    api.handle("GET", "/{serverId}/client/{id}", [&db](const http::Request&, const http::PathParams& params) {
        return getClient(db, params);
    });
    api.handle("PUT", "/{serverId}/client/{id}",
               [&db, outgoing](const http::Request& request, const http::PathParams& params) {
                   return updateClient(db, *outgoing, request, params);
               });
    api.handle("GET", "/{serverId}/client/{id}/config", [&db](const http::Request&, const http::PathParams& params) {
        return getClientConfig(db, params);
    });
    api.handle("DELETE", "/{serverId}/client/{id}",
               [&db, outgoing](const http::Request&, const http::PathParams& params) {
                   return deleteClient(db, *outgoing, params);
               });
}

}  // namespace wendal::apiui
