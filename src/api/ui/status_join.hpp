#pragma once
// One server's clients joined by public key with the peers its device runs: who is online,
// their handshakes, endpoints and transfer, and where the device and the database differ.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/ui/agent_status.hpp"
#include "database/records.hpp"

namespace wendal::apiui {

struct StatusSettings {
    static constexpr std::chrono::seconds kDefaultOnlineWithin{180};
    // STATUS_ONLINE_SECONDS: a client is online when its latest handshake is this recent.
    // WireGuard renews a session's handshake every two minutes while traffic flows.
    std::chrono::seconds onlineWithin = kDefaultOnlineWithin;
};

// Each client's "drift": "" when the device runs it as stored; "missing" for an enabled
// client the device lacks; "allowedIps" for one the device runs with other allowed IPs;
// "disabled" for a disabled client the device still runs.
inline constexpr const char* kDriftMissing = "missing";
inline constexpr const char* kDriftAllowedIps = "allowedIps";
inline constexpr const char* kDriftDisabled = "disabled";

// {"id","wireguardInterface","up","activeState","clients":[{"id","name","publicKey",
// "enabled","online","latestHandshake","endpoint","receivedBytes","sentBytes","allowedIps",
// "drift"}...],"unexplainedPeers":[agent peers no enabled client explains],"inSync"} and a
// line feed. Clients in the order given; "allowedIps" are the device's; "inSync" is false
// when any client drifts or any peer is unexplained. now: seconds since the epoch.
std::string serverStatusJson(const WendalServer& server, const AgentStatus& agent, const std::vector<Client>& clients,
                             int64_t now, const StatusSettings& settings);

}  // namespace wendal::apiui
