#include "api/ui/config_push.hpp"

#include "base/environment.hpp"
#include "http/client.hpp"

namespace wendal::apiui {
namespace {

// The listener reads the server's state from the database itself, so only the id travels.
Status pushConfig(const char* method, const WendalServer& server, std::chrono::milliseconds timeout) {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://" + environmentValue("CONFIG_ADDRESS") + "/api/config/" + std::to_string(server.id);
    request.headers.emplace_back("Authorization", "Bearer " + environmentValue("CONFIG_TOKEN"));
    request.timeout = timeout;

    Result<http::ClientResponse> response = http::sharedClient().send(request);
    if (!response) return response.error();
    if (response->status != 204) return Error("unexpected status code: " + std::to_string(response->status));
    return Status::success();
}

}  // namespace

Status writeConfig(const WendalServer& server, std::chrono::milliseconds timeout) {
    return pushConfig("PUT", server, timeout);
}

Status deleteConfig(const WendalServer& server, std::chrono::milliseconds timeout) {
    return pushConfig("DELETE", server, timeout);
}

}  // namespace wendal::apiui
