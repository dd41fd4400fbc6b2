/*
 * Tells Quorvel that a server or a client has changed, with a PUT whose JSON body holds only ids.
 * Both Notify functions build their body and go through sendChange, which has the request made,
 * sets its timeout and sends it. Failures come back as values: an unusable URL or a failed send is
 * returned by either function, a wrong status by the one for clients alone.
 */
#include "quorvel/quorvel.hpp"

#include "base/json_writer.hpp"

namespace wendal::quorvel {
namespace {

constexpr std::string_view kChangePath = "api/wendal/config/change";

Result<http::ClientResponse> sendChange(const http::HttpClient& httpClient, const Settings& settings, std::string body,
                                       std::chrono::milliseconds timeout) {
    Result<http::ClientRequest> request = getQuorvelApiRequest(settings, kChangePath, std::move(body));
    // An unusable URL ends here, before anything is sent.
    if (!request) return request.error();
    request->timeout = timeout;
    return httpClient.send(*request);
}

}  // namespace

Result<http::ClientRequest> getQuorvelApiRequest(const Settings& settings, std::string_view path, std::string body) {
    http::ClientRequest request;
    request.method = "PUT";
    // The slash is put in here, so path comes without one in front, as kChangePath does.
    request.url = settings.server + "/" + std::string(path);
    for (char c : request.url) {
        // The check covers the configured server too, so a line feed picked up with that setting
        // is caught. The cast keeps bytes above 0x7f from counting as negative and thus as below
        // 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            auto detail = std::make_shared<http::RequestError>();
            detail->op = "parse";
            detail->url = request.url;
            detail->err = Error("invalid control character in URL");
            return Error("parse \"" + request.url + "\": invalid control character in URL", detail);
        }
    }
    request.headers = {{"Authorization", "Bearer " + settings.accessToken},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    request.body = std::move(body);
    return request;
}

Status NotifyServerChange(const http::HttpClient& httpClient, const Settings& settings, const WendalServer& server,
                          std::chrono::milliseconds timeout) {
    JsonWriter w;
    w.beginObject().key("wendalServerId").value(server.id).endObject().finish();
    // Quorvel's answer to a server change is not examined: any status is fine.
    Result<http::ClientResponse> response = sendChange(httpClient, settings, w.take(), timeout);
    if (!response) return response.error();
    return Status::success();
}

Status NotifyClientChange(const http::HttpClient& httpClient, const Settings& settings, const Client& client,
                          std::chrono::milliseconds timeout) {
    JsonWriter w;
    // Both kinds of change go to the same path; the client's body differs by the second id.
    w.beginObject().key("wendalServerId").value(client.wendalServerId).key("wendalClientId").value(client.id);
    w.endObject().finish();
    Result<http::ClientResponse> response = sendChange(httpClient, settings, w.take(), timeout);
    if (!response) return response.error();
    // Only 202 counts as success here; even a 200 is returned as an error.
    if (response->status != 202) return Error("unexpected status code: " + std::to_string(response->status));
    return Status::success();
}

}  // namespace wendal::quorvel
