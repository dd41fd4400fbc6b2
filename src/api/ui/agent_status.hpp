#pragma once
// The host agent's report of one server's interface (GET "/api/status/{id}" on the config
// listener), fetched with the push's client, address, token and time limit.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/ui/config_push.hpp"
#include "base/result.hpp"
#include "database/records.hpp"
#include "http/client.hpp"

namespace wendal::apiui {

struct AgentPeer {
    std::string publicKey;  // base64
    std::string endpoint;   // empty: none known yet
    int64_t latestHandshake = 0;
    uint64_t receivedBytes = 0;
    uint64_t sentBytes = 0;
    std::vector<std::string> allowedIps;
};

struct AgentStatus {
    bool up = false;
    std::string activeState;
    std::vector<AgentPeer> peers;
};

// The agent's JSON answer; one that does not read as one is an error.
[[nodiscard]] Result<AgentStatus> parseAgentStatus(std::string_view body);

// Fails with the transport's text when the agent does not answer, with "unexpected status
// code: %d" for any status but 200, or when the answer does not read.
[[nodiscard]] Result<AgentStatus> readAgentStatus(const http::HttpClient& client, const PushSettings& settings,
                                                  const WendalServer& server,
                                                  std::chrono::milliseconds timeout = kPushTimeout);

}  // namespace wendal::apiui
