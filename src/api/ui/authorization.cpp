/*
 * Guards the management API with bearer tokens that an OpenID Connect provider vouches for. At
 * start, discovery fetches the provider's endpoints and yields a verifier that is const from then
 * on. For each request the middleware takes the token from the header, has it introspected, and
 * either refuses or attaches the result and runs the next handler. Failures travel as text, and
 * that text decides between 401 and 403, so the wording built here is part of the control flow.
 */
#include "api/ui/authorization.hpp"

#include <cctype>

#include "base/base64.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace wendal::apiui {
namespace {

// The members of the discovery answer used here; forEachField ties each JSON name to its field.
struct DiscoveryDocument {
    std::string issuer;
    std::string tokenEndpoint;
    std::string introspectionEndpoint;

    static constexpr std::string_view recordName = "ProviderConfiguration";
    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(JsonKey{"issuer"}, r.issuer);
        visit(JsonKey{"token_endpoint"}, r.tokenEndpoint);
        visit(JsonKey{"introspection_endpoint"}, r.introspectionEndpoint);
    }
};

// The error object of RFC 6749 section 5.2.
struct OAuthError {
    std::string error;
    std::string errorDescription;

    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(JsonKey{"error"}, r.error);
        visit(JsonKey{"error_description"}, r.errorDescription);
    }
};

// Discovery and introspection answers are judged alike.
template <class T>
Result<T> readProviderAnswer(const Result<http::ClientResponse>& answer) {
    if (!answer) {
        // A transport error with a nonzero status means the status had arrived before the exchange
        // broke, so the message speaks of the body; any other failure is passed on unchanged.
        const auto* request = answer.error().as<http::RequestError>();
        const auto* transport = request ? request->err.as<http::TransportError>() : nullptr;
        if (transport && transport->status != 0)
            return Error("unable to read response body: " + answer.error().message);
        return answer.error();
    }
    // Only 200 counts as success; another 2xx status is handled as an error below.
    if (answer->status == 200) {
        T value;
        Status read = readJson(answer->body, value);
        if (!read) return Error("failed to unmarshal response: " + read.error().message + " " + answer->body);
        return value;
    }
    OAuthError oauth;
    // The body is taken as an OAuth error only if it reads as one and names an error; anything
    // else, such as a proxy's HTML page, falls through to the status line and body.
    if (readJson(answer->body, oauth).ok() && !oauth.error.empty()) {
        std::string text = "ErrorType=" + oauth.error;
        if (!oauth.errorDescription.empty()) text += " Description=" + oauth.errorDescription;
        return Error(text);
    }
    // The status line must stay in this text: holdsServerErrorStatus finds the 503 of "503 Service
    // Unavailable" in it, and the layer then answers 403 rather than 401.
    return Error("http status not ok: " + answer->statusLine + " " + answer->body);
}

bool isWordByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

http::Response refuse(http::StatusCode status, std::string_view text) {
    return http::textResponse(status, text);
}

}  // namespace

// The parameter is moved into settings_ first, so the later members must read settings_, not
// settings. This relies on settings_ being declared first in the class, since members are
// initialised in declaration order.
TokenVerifier::TokenVerifier(ProviderSettings settings, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)),
      issuer_("https://" + settings_.domain),
      // client_secret_basic: both parts are form-encoded before they are joined (RFC 6749 2.3.1).
      basicCredentials_("Basic " + base64Encode(http::formEncode(settings_.clientId) + ":" +
                                                http::formEncode(settings_.clientSecret))),
      client_(std::make_unique<http::HttpClient>(
          http::HttpClient::Options{timeout, settings_.introspectionConnections, settings_.trust})) {}

Result<std::shared_ptr<const TokenVerifier>> TokenVerifier::discover(ProviderSettings settings,
                                                                      std::chrono::milliseconds timeout) {
    auto verifier = std::make_shared<TokenVerifier>(std::move(settings), timeout);

    std::string base = verifier->issuer_;
    if (!base.empty() && base.back() == '/') base.pop_back();
    http::ClientRequest request{"GET", base + "/.well-known/openid-configuration", {}, {}};
    Result<DiscoveryDocument> document = readProviderAnswer<DiscoveryDocument>(verifier->client_->send(request));
    if (!document) return Error("OpenID Provider Configuration Discovery has failed\n" + document.error().message);
    // An exact string comparison: a difference in case or in a final slash is a mismatch.
    if (document->issuer != verifier->issuer_) return Error("issuer does not match");
    if (document->tokenEndpoint.empty()) return Error("token endpoint is empty");

    // The endpoints are set before the verifier is handed out as const. The introspection endpoint
    // may be empty here; introspect then returns an error for each call.
    verifier->tokenEndpoint_ = document->tokenEndpoint;
    verifier->introspectionEndpoint_ = document->introspectionEndpoint;
    return std::shared_ptr<const TokenVerifier>(std::move(verifier));
}

Result<IntrospectionResult> TokenVerifier::introspect(std::string_view token, int abandonOn) const {
    if (introspectionEndpoint_.empty()) return Error("resource server: introspection URL is empty");
    http::ClientRequest request;
    request.method = "POST";
    request.url = introspectionEndpoint_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", basicCredentials_}};
    // Form encoding keeps characters such as '+', '&' and '=' in a token from being read as form
    // syntax.
    request.body = "token=" + http::formEncode(token);
    request.abandonOn = abandonOn;
    return readProviderAnswer<IntrospectionResult>(client_->send(request));
}

Introspection introspectionBy(std::shared_ptr<const TokenVerifier> verifier) {
    // The closure owns a share of the verifier, so the HTTP client lives as long as any copy of
    // the function.
    return [verifier = std::move(verifier)](std::string_view token, int abandonOn) {
        return verifier->introspect(token, abandonOn);
    };
}

http::Middleware authorizationLayer(std::shared_ptr<const TokenVerifier> verifier) {
    return authorizationLayer(introspectionBy(std::move(verifier)));
}

http::Middleware authorizationLayer(Introspection introspect) {
    return [introspect = std::move(introspect)](const http::Request& request, const http::PathParams& params,
                                                const http::RouteHandler& next) {
        auto field = request[http::Field::authorization];
        std::string_view header = trim(std::string_view(field.data(), field.size()), kAsciiSpace);
        // The 7 is the length of "Bearer ". The header is already trimmed, so a scheme without a
        // token has shrunk to 6 characters and is refused; the scheme's case must match.
        if (header.size() <= 7 || !header.starts_with("Bearer ")) {
            logLine("warning: no authorization header");
            return refuse(http::StatusCode::unauthorized, "missing or malformed token");
        }

        Authorization authorization;
        // Starts at the space after the scheme and trims, so several spaces before the token do no
        // harm: "Bearer   abc" gives "abc".
        authorization.token = std::string(trim(header.substr(6), kAsciiSpace));
        // A caller that leaves stops the wait for the provider, and its place in the queue.
        int hangup = params.caller() ? params.caller()->hangupSignal() : -1;
        Result<IntrospectionResult> result = introspect(authorization.token, hangup);
        if (!result) {
            std::string text = "token introspection failed: " + result.error().message;
            // A failure naming a 5xx status gives 403, since the provider failed and the token was
            // not judged; others, such as a failure text without such a number, give 401.
            if (holdsServerErrorStatus(text)) {
                logLine("warning: service unavailable: " + text);
                return refuse(http::StatusCode::forbidden, text);
            }
            logLine("warning: unauthorized: " + text);
            return refuse(http::StatusCode::unauthorized, text);
        }
        if (!result->active) {
            logLine("warning: unauthorized: token is not active");
            return refuse(http::StatusCode::unauthorized, "unauthorized");
        }

        authorization.introspection = std::move(result).value();
        // Must come before next, because handlers find the caller's authorization through these
        // params.
        params.attach(authorization);
        return next(request, params);
    };
}

http::Response contentTypeJson(const http::Request& request, const http::PathParams& params,
                               const http::RouteHandler& next) {
    http::Response response = next(request, params);
    // Looked at after the handler has run, so a type it set itself is kept.
    if (response.find(http::Field::content_type) == response.end())
        response.set(http::Field::content_type, "application/json");
    return response;
}

bool holdsServerErrorStatus(std::string_view text) {
    // Tries each window of three characters, so text shorter than three never enters the loop.
    // "status 503" matches at its end, while "8503", "5031" and "x503" do not, as a word byte
    // touches the number.
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        // The casts are needed because isdigit is undefined for negative values, which a plain
        // char above 127 can have.
        if (text[i] != '5' || !std::isdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isdigit(static_cast<unsigned char>(text[i + 2])))
            continue;
        bool startsWord = i == 0 || !isWordByte(text[i - 1]);
        bool endsWord = i + 3 == text.size() || !isWordByte(text[i + 3]);
        if (startsWord && endsWord) return true;
    }
    return false;
}

}  // namespace wendal::apiui
