// The traffic history of one client: the buckets in which it moved bytes.
#include "api/ui/handlers.hpp"

#include <chrono>
#include <string>

#include "api/ui/error_response.hpp"
#include "api/ui/handler_support.hpp"
#include "api/ui/traffic_range.hpp"
#include "base/json_writer.hpp"
#include "base/parse_int.hpp"
#include "database/traffic_statements.hpp"

namespace wendal::apiui {
namespace {

using http::StatusCode;

constexpr std::string_view kBadRange = "Invalid traffic range";
constexpr std::string_view kFetchFailed = "Error while fetching client traffic";
// Serves a malformed id, an unknown server, an unknown client and a client of another server
// alike, so the answer does not tell which it was.
constexpr std::string_view kNotFound = "No such client of this server";

// Checks the range and the ids before the first database call, then the server, then the client,
// and only then reads the buckets. A bad range answers 400, an id that leads nowhere 404, and a
// failed database call 500.
http::Response getClientTraffic(DbMap& db, const http::PathParams& params) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The same now fills in absent bounds and decides the bucket size, so the two cannot disagree.
    auto range = trafficRange(params.rawQuery(), now);
    if (!range) return errorResponse(StatusCode::bad_request, kBadRange, &range.error());
    auto serverId = parseInt64(params.get("serverId"));
    auto clientId = parseInt64(params.get("clientId"));
    if (!serverId || !clientId) return errorResponse(StatusCode::not_found, kNotFound);
    auto server = db.get<WendalServer>(*serverId);
    if (!server) return errorResponse(StatusCode::internal_server_error, kFetchFailed, &server.error());
    if (!server->has_value()) return errorResponse(StatusCode::not_found, kNotFound);
    auto client = db.get<Client>(*clientId);
    if (!client) return errorResponse(StatusCode::internal_server_error, kFetchFailed, &client.error());
    // The client is fetched by its own id alone, so its server must be compared with the one in
    // the path; without that, a client would be answered under any existing server.
    if (!client->has_value() || (*client)->wendalServerId != *serverId)
        return errorResponse(StatusCode::not_found, kNotFound);

    // The bucket that holds "from" is the first one.
    const int64_t first = range->from / range->bucketSeconds * range->bucketSeconds;
    // The division drops the remainder: with buckets of 300 seconds, a from of 1000 gives 3 * 300
    // = 900. Without the rounding, the bucket begun at 900 would start before the lower bound.
    auto session = db.lease();
    if (!session) return errorResponse(StatusCode::internal_server_error, kFetchFailed, &session.error());
    // trafficRange gives 300 or 3600 and nothing else, so the other branch means hours. The
    // statement must fit the bucket size by which first was rounded.
    auto rows = session->run(range->bucketSeconds == 300 ? sql::kTraffic5mOfClient : sql::kTraffic1hOfClient,
                             {*clientId, first, range->to}, true);
    if (!rows) return errorResponse(StatusCode::internal_server_error, kFetchFailed, &rows.error());

    JsonWriter w;
    // "from" is reported as asked for, not rounded down, so the first bucket's start may lie
    // before it.
    w.beginObject()
        .key("clientId").value(*clientId)
        .key("from").value(range->from)
        .key("to").value(range->to)
        .key("bucketSeconds").value(range->bucketSeconds)
        .key("buckets").beginArray();
    for (int r = 0; r < rows->rowCount(); ++r) {
        // Columns are read by position, so the statements must give start, received and sent in
        // this order.
        auto start = parseInt64(rows->value(r, 0));
        auto received = parseInt64(rows->value(r, 1));
        auto sent = parseInt64(rows->value(r, 2));
        // One unreadable value fails the whole request; the body begun in w is dropped, so no
        // partial list is sent.
        if (!start || !received || !sent) {
            const Error bad("unexpected value in the traffic tables");
            return errorResponse(StatusCode::internal_server_error, kFetchFailed, &bad);
        }
        w.beginObject().key("start").value(*start).key("receivedBytes").value(*received);
        w.key("sentBytes").value(*sent).endObject();
    }
    w.endArray().endObject().finish();
    return answer(StatusCode::ok, w.take());
}

}  // namespace

// The handler keeps a reference to db, which must therefore outlive the router's use of it.
void addTrafficRoutes(http::Router& api, DbMap& db) {
    api.handle("GET", "/{serverId}/client/{clientId}/traffic",
               [&db](const http::Request&, const http::PathParams& params) { return getClientTraffic(db, params); });
}

}  // namespace wendal::apiui
