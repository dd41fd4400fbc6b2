#include "api/config/routes.hpp"

#include "api/config/host_agent.hpp"
#include "base/log.hpp"
#include "base/parse_int.hpp"
#include "base/text.hpp"

namespace wendal::apiconfig {
namespace {

http::Response emptyResponse(const http::Request& request, http::StatusCode status) {
    http::Response response{status, request.version()};
    response.keep_alive(request.keep_alive());
    return response;
}

bool tokenAccepted(const http::Request& request, const ListenerSettings& settings) {
    auto header = request[http::Field::authorization];
    return authorized(trim(std::string_view(header.data(), header.size()), kSpaceAndTab), settings.token);
}

// The caller sees only a bare 500; the reason goes to this host's log, where the
// administrator who can mend it looks.
http::Response failed(const http::Request& request, const std::string& reason) {
    logLine("config listener: " + std::string(request.method_string()) + " " + std::string(request.target()) +
            " failed: " + reason);
    return emptyResponse(request, http::StatusCode::internal_server_error);
}

using Operation = Status (*)(DbMap&, int64_t, const HostSettings&);

http::RouteHandler handler(DbMap& db, const ListenerSettings& settings, Operation operation) {
    return [&db, settings, operation](const http::Request& request, const http::PathParams& params) {
        if (!tokenAccepted(request, settings)) return emptyResponse(request, http::StatusCode::unauthorized);
        const Result<int64_t> id = parseInt64(params.get("serverId"));
        if (!id) return failed(request, "the server id is not a number");

        if (Status done = operation(db, *id, settings.host); !done) return failed(request, done.error().message);
        return emptyResponse(request, http::StatusCode::no_content);
    };
}

http::RouteHandler statusHandler(DbMap& db, const ListenerSettings& settings) {
    return [&db, settings](const http::Request& request, const http::PathParams& params) {
        if (!tokenAccepted(request, settings)) return emptyResponse(request, http::StatusCode::unauthorized);
        const Result<int64_t> id = parseInt64(params.get("serverId"));
        if (!id) return failed(request, "the server id is not a number");

        auto status = ReadStatus(db, *id, settings.host);
        if (!status) return failed(request, status.error().message);
        http::Response response = emptyResponse(request, http::StatusCode::ok);
        response.set(http::Field::content_type, "application/json");
        response.body() = statusJson(*status);
        return response;
    };
}

}  // namespace

bool authorized(std::string_view header, std::string_view token) {
    if (token.empty()) return false;
    constexpr std::string_view kScheme = "Bearer ";
    // Every byte is looked at whatever the first difference, so the time taken tells
    // nothing about how much of a guess was right.
    size_t expectedSize = kScheme.size() + token.size();
    unsigned char diff = header.size() == expectedSize ? 0 : 1;
    for (size_t i = 0; i < expectedSize; ++i) {
        char expected = i < kScheme.size() ? kScheme[i] : token[i - kScheme.size()];
        char got = i < header.size() ? header[i] : 0;
        diff |= static_cast<unsigned char>(expected ^ got);
    }
    return diff == 0;
}


void SetupRouter(http::Router& router, DbMap& db, const ListenerSettings& settings) {
    // The request names a server and nothing more: the token is checked on the header
    // and whatever body comes along is never read.
    const http::RouteOptions headerOnly{.readsBody = false};
    router.handle("PUT", "/api/config/{serverId}", handler(db, settings, WriteConfig), headerOnly);
    router.handle("DELETE", "/api/config/{serverId}", handler(db, settings, DeleteConfig), headerOnly);
    router.handle("GET", "/api/status/{serverId}", statusHandler(db, settings), headerOnly);
}

}  // namespace wendal::apiconfig
