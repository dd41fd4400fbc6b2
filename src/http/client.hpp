#pragma once
// Outgoing HTTP over libcurl: the provider exchanges of the authorization layer, the
// config push and the Quorvel notifications. A client keeps its curl handles, and with
// them their connections (and TLS sessions), for the next requests; it may be used from
// many threads. It may be limited to a number of connections, beyond which requests wait
// their turn.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace wendal::http {

struct ClientRequest {
    std::string method;  // "GET", "POST", "PUT", "DELETE"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent only when non-empty
    // Limit for this exchange, in place of the client's own; zero: the client's.
    std::chrono::milliseconds timeout{0};
    // A descriptor that becomes readable when the answer is no longer wanted (the
    // Caller's hangupSignal): the request is given up then, queued or under way. -1: none.
    int abandonOn = -1;
};

struct ClientResponse {
    int status = 0;
    std::string statusLine;  // code and reason phrase: "503 Service Unavailable"
    std::string body;
};

// A request that got no answer. The message reads `Put "http://host/path": <what failed>`.
struct RequestError : ErrorDetail {
    std::string op;   // the method in capitalised form: "Put", "Delete", "Post", "Get"
    std::string url;
    Error err;        // what the transport reported

    // {"Op":...,"URL":...,"Err":{...}}, err's own detail nested.
    void writeJson(JsonWriter& w) const override;
};

// The transport's own failure, below RequestError.
struct TransportError : ErrorDetail {
    int code = 0;    // libcurl's CURLcode
    int status = 0;  // set when the failure came while reading an answer's body
};

// The certificate authorities outgoing HTTPS trusts: a CA file (SSL_CERT_FILE) and a
// hashed CA folder (SSL_CERT_DIR), each in place of the system's own; empty leaves the
// system store.
struct TrustSettings {
    std::string caFile;
    std::string caDir;
};

class HttpClient {
public:
    struct Options {
        // Limit for one whole exchange, from the call (a wait for a connection included)
        // to the end of the answer; zero: none.
        std::chrono::milliseconds timeout{0};
        // Requests under way at the same time, each on a connection of its own that is
        // kept for later ones; more wait in turn. Zero: no limit.
        std::size_t maxConnections = 0;
        TrustSettings trust;
    };

    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Redirects are not followed; any answer, whatever its status, is a success here. A
    // request given up on abandonOn fails with TransportError code CURLE_ABORTED_BY_CALLBACK.
    [[nodiscard]] Result<ClientResponse> send(const ClientRequest& request) const;

private:
    struct Pool;
    Options options_;
    std::unique_ptr<Pool> pool_;
};

// "Put" for "PUT": the form errors name the operation with.
std::string capitalisedMethod(std::string_view method);

// application/x-www-form-urlencoded escaping of one name or value (space as "+").
std::string formEncode(std::string_view text);

}  // namespace wendal::http
