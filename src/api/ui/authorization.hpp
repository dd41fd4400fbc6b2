#pragma once
// Access to the management API: a bearer token is accepted when the OpenID Connect
// provider's token introspection (RFC 7662) calls it active. Nothing is cached, so a
// token withdrawn at the provider is refused from the next request on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "http/client.hpp"
#include "http/router.hpp"

namespace wendal::apiui {

struct ProviderSettings {
    static constexpr std::size_t kDefaultIntrospectionConnections = 16;

    std::string domain;        // OIDC_DOMAIN; the issuer is "https://" + domain exactly
    std::string clientId;      // OIDC_SERVER_CLIENT_ID
    std::string clientSecret;  // OIDC_SERVER_CLIENT_SECRET; sent to the provider only
    // OIDC_INTROSPECTION_CONNECTIONS: introspection calls under way at once, each on a
    // kept connection to the provider; more wait their turn within the time limit.
    std::size_t introspectionConnections = kDefaultIntrospectionConnections;
    http::TrustSettings trust;  // SSL_CERT_FILE, SSL_CERT_DIR: for a provider with a private CA
};

// The provider's introspection answer; members a provider leaves out stay empty.
struct IntrospectionResult {
    bool active = false;
    std::string scope;
    std::string clientId;
    std::string username;
    std::string tokenType;
    int64_t exp = 0;
    int64_t iat = 0;
    int64_t nbf = 0;
    std::string sub;
    std::string iss;
    std::string jti;

    static constexpr std::string_view recordName = "IntrospectionResponse";
    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(JsonKey{"active"}, r.active);
        visit(JsonKey{"scope"}, r.scope);
        visit(JsonKey{"client_id"}, r.clientId);
        visit(JsonKey{"username"}, r.username);
        visit(JsonKey{"token_type"}, r.tokenType);
        visit(JsonKey{"exp"}, r.exp);
        visit(JsonKey{"iat"}, r.iat);
        visit(JsonKey{"nbf"}, r.nbf);
        visit(JsonKey{"sub"}, r.sub);
        visit(JsonKey{"iss"}, r.iss);
        visit(JsonKey{"jti"}, r.jti);
    }
};

// What an accepted request carries to its handler.
struct Authorization {
    IntrospectionResult introspection;
    std::string token;
};

// Asks about one bearer token; given up when abandonOn becomes readable (-1: never). A
// failure's text is the cause alone, as TokenVerifier::introspect gives it.
using Introspection = std::function<Result<IntrospectionResult>(std::string_view token, int abandonOn)>;

class TokenVerifier {
public:
    static constexpr std::chrono::milliseconds kProviderTimeout{30'000};

    // Fetches the discovery document and checks it. timeout limits every exchange with the
    // provider.
    [[nodiscard]] static Result<std::shared_ptr<const TokenVerifier>> discover(
        ProviderSettings settings, std::chrono::milliseconds timeout = kProviderTimeout);

    // One introspection call, given up when abandonOn becomes readable (the caller's
    // hangupSignal). A failure's text is the cause alone, e.g.
    // "http status not ok: 503 Service Unavailable <body>".
    [[nodiscard]] Result<IntrospectionResult> introspect(std::string_view token, int abandonOn = -1) const;

    const std::string& issuer() const { return issuer_; }
    const std::string& introspectionEndpoint() const { return introspectionEndpoint_; }
    const std::string& tokenEndpoint() const { return tokenEndpoint_; }

    TokenVerifier(ProviderSettings settings, std::chrono::milliseconds timeout);

private:
    ProviderSettings settings_;
    std::string issuer_;
    std::string introspectionEndpoint_;
    std::string tokenEndpoint_;
    std::string basicCredentials_;  // "Basic ..." header value
    std::unique_ptr<http::HttpClient> client_;
};

// The verifier's introspection, keeping the verifier alive as long as it is used.
Introspection introspectionBy(std::shared_ptr<const TokenVerifier> verifier);

// The authorization layer: refuses with a plain-text 401 or 403, or runs next with the
// request's Authorization attached to its params (authorizationOf). The answer to
// introspect is waited for only while the request's caller is still there.
http::Middleware authorizationLayer(Introspection introspect);
http::Middleware authorizationLayer(std::shared_ptr<const TokenVerifier> verifier);

// The authorization of a request the layer accepted; nullptr for one it never saw.
inline const Authorization* authorizationOf(const http::PathParams& params) { return params.attached<Authorization>(); }

// Marks every handler answer as JSON unless the handler chose another type itself.
http::Response contentTypeJson(const http::Request& request, const http::PathParams& params,
                               const http::RouteHandler& next);

// True when text holds a number from 500 to 599 as a word of its own ("503 Service
// Unavailable"): the provider failed rather than refused the token.
bool holdsServerErrorStatus(std::string_view text);

}  // namespace wendal::apiui
