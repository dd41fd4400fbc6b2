/*
 * Turns a push into one HTTP request to the listener and its answer into a Status. writeConfig and
 * deleteConfig differ only in the method they hand to pushConfig, which builds the request with
 * listenerRequest, sends it and checks the status.
 */
#include "api/ui/config_push.hpp"

namespace wendal::apiui {
namespace {

// The listener reads the server's state from the database itself, so only the id travels.
Status pushConfig(const http::HttpClient& client, const PushSettings& settings, const char* method,
                  const WendalServer& server, std::chrono::milliseconds timeout) {
    // Server 7 gives the path "/api/config/7"; PUT and DELETE share it.
    const http::ClientRequest request =
        listenerRequest(settings, method, "/api/config/" + std::to_string(server.id), timeout);
    Result<http::ClientResponse> response = client.send(request);
    // No answer came at all: the transport's error is passed on unchanged, detail included.
    if (!response) return response.error();
    // Even a 200 counts as a failure, and only its number is reported.
    if (response->status != 204) return Error("unexpected status code: " + std::to_string(response->status));
    return Status::success();
}

}  // namespace

http::ClientRequest listenerRequest(const PushSettings& settings, const char* method, const std::string& path,
                                    std::chrono::milliseconds timeout) {
    http::ClientRequest request;
    request.method = method;
    // Address and path are joined as they are, so the path must begin with a slash.
    request.url = "http://" + settings.address + path;
    request.headers.emplace_back("Authorization", "Bearer " + settings.token);
    request.timeout = timeout;
    return request;
}

Status writeConfig(const http::HttpClient& client, const PushSettings& settings, const WendalServer& server,
                   std::chrono::milliseconds timeout) {
    return pushConfig(client, settings, "PUT", server, timeout);
}

Status deleteConfig(const http::HttpClient& client, const PushSettings& settings, const WendalServer& server,
                    std::chrono::milliseconds timeout) {
    return pushConfig(client, settings, "DELETE", server, timeout);
}

}  // namespace wendal::apiui
