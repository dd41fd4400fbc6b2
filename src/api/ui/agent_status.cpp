/*
 * Fetches a server's interface status from the host agent over HTTP and turns the JSON into typed
 * values. The reader sends the request, lets only a 200 through and passes the body to the parser,
 * so transport, status and format failures all come back as an Error and no JSON exception gets
 * out.
 */
#include "api/ui/agent_status.hpp"

#include <nlohmann/json.hpp>

namespace wendal::apiui {

Result<AgentStatus> parseAgentStatus(std::string_view body) {
    // Thrown only for a body that is no agent's answer: a wrong type, a member missing.
    try {
        // Members not asked for below, such as the agent's wireguardInterface, are ignored, so the
        // agent may add some without breaking this reader.
        const auto json = nlohmann::json::parse(body);
        AgentStatus status;
        status.up = json.at("up").get<bool>();
        status.activeState = json.at("activeState").get<std::string>();
        const auto& peers = json.at("peers");
        status.peers.reserve(peers.size());
        for (const auto& entry : peers) {
            AgentPeer& peer = status.peers.emplace_back();
            peer.publicKey = entry.at("publicKey").get<std::string>();
            peer.endpoint = entry.at("endpoint").get<std::string>();
            peer.latestHandshake = entry.at("latestHandshake").get<int64_t>();
            peer.receivedBytes = entry.at("receivedBytes").get<uint64_t>();
            peer.sentBytes = entry.at("sentBytes").get<uint64_t>();
            peer.allowedIps = entry.at("allowedIps").get<std::vector<std::string>>();
        }
        return status;
    } catch (const nlohmann::json::exception& e) {
        return Error(std::string("the agent's answer does not read: ") + e.what());
    }
}

Result<AgentStatus> readAgentStatus(const http::HttpClient& client, const PushSettings& settings,
                                    const WendalServer& server, std::chrono::milliseconds timeout) {
    Result<http::ClientResponse> response =
        client.send(listenerRequest(settings, "GET", "/api/status/" + std::to_string(server.id), timeout));
    if (!response) return response.error();
    // The listener sends 401 for a refused token and a bare 500 for a failure whose reason stays
    // in its own log, so the number is all there is to report.
    if (response->status != 200) return Error("unexpected status code: " + std::to_string(response->status));
    return parseAgentStatus(response->body);
}

}  // namespace wendal::apiui
